#include "capture/route/capture_response.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "capture/response/tap.h"
#include "runtime/blocking.h"

namespace capture::route {

namespace {

namespace asio = boost::asio;
using server::http::BodyChunk;
using server::http::BodyReceiver;
using server::http::BodySender;

// An unfinished tap whose task ends early (the client went away, or the run
// time dropped the task) is finished on the blocking pool as abandoned.
class FinishOnExit {
 public:
  FinishOnExit(std::shared_ptr<response::Tap> tap, asio::any_io_executor blocking)
      : tap_(std::move(tap)), blocking_(std::move(blocking)) {}
  ~FinishOnExit() {
    if (!tap_ || tap_->finished()) return;
    asio::post(blocking_, [tap = std::move(tap_)] { tap->finish(true); });
  }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  std::shared_ptr<response::Tap> tap_;
  asio::any_io_executor blocking_;
};

asio::awaitable<bool> finish_blocking(const std::shared_ptr<response::Tap>& tap, bool client_disconnected) {
  bool accepted = false;
  co_await runtime::run_blocking([&] { accepted = tap->finish(client_disconnected); });
  co_return accepted;
}

// The route's body: its stream, or its whole body as one chunk.
struct Inner {
  std::shared_ptr<BodyReceiver> stream;
  std::optional<std::string> whole;

  asio::awaitable<BodyReceiver::Status> receive(BodyChunk& out) {
    if (!stream) {
      if (!whole || whole->empty()) co_return BodyReceiver::Status::end;
      out = BodyChunk(std::move(*whole));
      whole.reset();
      co_return BodyReceiver::Status::chunk;
    }
    co_return co_await stream->receive(out);
  }
  void close() {
    if (stream) stream->close();
  }
};

asio::awaitable<void> pump(std::shared_ptr<response::Tap> tap, Inner inner, BodySender out,
                           std::shared_ptr<TapPermits> permits, asio::any_io_executor blocking) {
  FinishOnExit guard(tap, std::move(blocking));
  if (permits && tap->wants_permit()) tap->hold_permit(co_await permits->acquire());
  constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  for (;;) {
    BodyChunk chunk;
    switch (co_await inner.receive(chunk)) {
      case BodyReceiver::Status::aborted:
        co_await finish_blocking(tap, true);
        out.abort();
        co_return;
      case BodyReceiver::Status::end:
        if (!co_await finish_blocking(tap, false)) out.abort();
        co_return;
      case BodyReceiver::Status::chunk:
        break;
    }
    // The last byte of a known length finishes the capture before the
    // client has it, so that a refusal can still break the body off.
    if (tap->tee(chunk.bytes()) && !co_await finish_blocking(tap, false)) {
      out.abort();
      inner.close();
      co_return;
    }
    if (!co_await out.send(std::move(chunk), kNoDeadline)) {
      inner.close();  // the client is gone; the guard finishes as abandoned
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<std::uint32_t> TapPermits::acquire() {
  runtime::Permit permit = co_await semaphore_->acquire();
  std::lock_guard lock(mutex_);
  parked_.push_back(std::move(permit));
  co_return 1;
}

void TapPermits::release(std::uint32_t count) {
  std::vector<runtime::Permit> freed;
  {
    std::lock_guard lock(mutex_);
    for (; count > 0 && !parked_.empty(); --count) {
      freed.push_back(std::move(parked_.back()));
      parked_.pop_back();
    }
  }
  // Returned outside the lock: a release may resume a waiter.
}

std::shared_ptr<TapPermits> make_body_permits(const collector::Configuration& configuration) {
  if (configuration.spill || configuration.maximum_response_bytes == 0) return nullptr;
  return std::make_shared<TapPermits>(
      static_cast<std::size_t>(configuration.maximum_pending_bytes / configuration.maximum_response_bytes));
}

server::http::Response capture_response(const std::shared_ptr<collector::Collector>& collector,
                                        std::string_view request_id, server::http::Response answer,
                                        const asio::any_io_executor& executor) {
  if (!collector) return answer;
  response::HeaderList headers;
  headers.reserve(answer.headers.size());
  for (const auto& field : answer.headers) headers.emplace_back(field.name, field.value);
  std::optional<std::uint64_t> exact;
  if (!answer.stream) exact = answer.body.size();
  std::unique_ptr<response::Tap> tap =
      response::Tap::arm(collector, std::string(request_id), answer.status, headers, exact);
  if (!tap) return answer;

  Inner inner;
  if (answer.stream) inner.stream = std::move(answer.stream);
  else inner.whole = std::move(answer.body);
  answer.body.clear();
  auto [sender, receiver] = server::http::make_body_channel();
  answer.stream = std::move(receiver);
  auto permits = std::dynamic_pointer_cast<TapPermits>(collector->body_budget()->permits);
  auto& context = asio::query(executor, asio::execution::context);
  asio::co_spawn(executor,
                 pump(std::shared_ptr<response::Tap>(std::move(tap)), std::move(inner), std::move(sender),
                      std::move(permits), runtime::blocking_executor(context)),
                 asio::detached);
  return answer;
}

}  // namespace capture::route
