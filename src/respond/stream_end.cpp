/*
 * Holds the steps that close a streamed response and the replay capture that runs beside it. While
 * a lease is held, sent frames go through `capture_chunk`; at the terminal the attempt is settled
 * first, then the final frames join the capture, and `publish_capture` runs before they go out.
 * Buffer, intact flag and lease slot belong to the caller and are changed in place.
 */
#include "respond/stream_end.h"

#include <memory>
#include <utility>

#include "respond/cached.h"
#include "respond/failure_frames.h"

namespace respond {

void capture_chunk(std::string& buffer, bool& intact, std::string_view chunk) {
  if (!intact) return;
  // The buffer never exceeds the limit, so the subtraction cannot wrap, as adding the sizes could.
  // With 10 bytes left, a chunk of 10 is kept and one of 11 ends the capture.
  if (chunk.size() > kReplayCaptureLimit - buffer.size()) {
    intact = false;
    // Swapping with a temporary frees the storage; `clear()` could keep the capacity for the rest
    // of the stream.
    std::string().swap(buffer);
    return;
  }
  buffer.append(chunk);
}

boost::asio::awaitable<bool> settle_stream_end(settlement::AttemptGuard& guard,
                                               const std::optional<events::Event>& terminal,
                                               std::vector<std::string> tool_names,
                                               std::optional<events::Usage> usage,
                                               bool ended_early) {
  // The terminal outranks `ended_early`: a stream cut short after its terminal still settles by
  // that terminal.
  if (terminal) {
    if (terminal->is<events::Event::Incomplete>()) {
      co_return co_await guard.settle("incomplete", std::move(tool_names), std::move(usage),
                                      std::nullopt, true);
    }
    if (const auto* failed = terminal->get_if<events::Event::Failed>()) {
      co_return co_await guard.settle("failed", std::move(tool_names), std::move(usage),
                                      errors::Failure::boundary(failed->failure), true);
    }
    co_return co_await guard.settle("completed", std::move(tool_names), std::move(usage),
                                    std::nullopt, true);
  }
  if (ended_early) {
    co_return co_await guard.settle_cancelled(std::move(tool_names), std::move(usage));
  }
  co_return true;
}

boost::asio::awaitable<bool> send_frames(std::vector<std::string>& frames,
                                         server::http::BodySender& sender, Deadline deadline) {
  for (auto& frame : frames) {
    const bool queued = co_await send_bounded(sender, std::move(frame), deadline);
    if (!queued) co_return false;
  }
  co_return true;
}

std::string served_request_id(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "x-request-id") return value;
  }
  return {};
}

std::vector<std::string> responses_failure_frames(encode_responses::ResponsesSseEncoder& encoder,
                                                  const errors::Failure& failure) {
  return failed_event_frames(encoder, encoder.terminal(), failure);
}

boost::asio::awaitable<void> emit_responses_failure(
    encode_responses::ResponsesSseEncoder& encoder, const errors::Failure& failure,
    server::http::BodySender& sender, Deadline deadline) {
  std::vector<std::string> frames = responses_failure_frames(encoder, failure);
  co_await send_frames(frames, sender, deadline);
}

void publish_capture(std::optional<replay::OwnerLease>& lease, std::string& capture, bool capture_intact,
                     const HeaderPairs& headers) {
  if (!lease) return;
  const std::string request_id = served_request_id(headers);
  replay::OwnerLease owned = std::move(*lease);
  // Moving from the optional leaves it engaged, so without the reset callers would still see a
  // lease.
  lease.reset();
  replay::CachedResponse response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.headers = headers;
  response.body = std::move(capture);
  capture.clear();
  response.status = 200;
  // A request that cannot be published gives its key up, and a retry with
  // that key runs again.
  if (!capture_intact || response.stored_size() > kReplayCaptureLimit) {
    // An intact capture can end here too: `capture_chunk` bounds the body alone, while the store's
    // bound also counts headers and content type.
    owned.abandon();
    log_stream_exit(request_id, "replay_capture_overflow");
  } else {
    publish(owned, std::make_shared<const replay::CachedResponse>(std::move(response)), request_id);
  }
}

}  // namespace respond
