/*
 * Feeds a request body into the upload reader chunk by chunk and returns the parsed upload or the
 * client's error. Before a chunk is fed, the body source is asked to hold the memory that the
 * chunk buffer and the reader will need together, and it may refuse.
 */
#include "route_audio/upload.h"

#include <string>

#include "respond/respond.h"
#include "route_audio/serve.h"

namespace route_audio {

boost::asio::awaitable<audio_upload::UploadResult> read_upload(server::http::Request& request) {
  using audio_upload::BodyFailure;
  // Without a body the reader finishes on no input at all, so its own result is the answer.
  if (request.body == nullptr) co_return audio_upload::UploadReader(request.headers.find("content-type")).finish();
  server::http::BodySource& body = *request.body;
  const std::optional<std::uint64_t> declared = body.declared_length();
  audio_upload::UploadReader reader(request.headers.find("content-type"), declared);
  // A declared length over the limit is refused before anything is read; a body that declares none
  // has to be caught while it is read.
  if (declared && *declared > audio_upload::kBodyLimit) {
    co_return common::unexpected(reader.fail(BodyFailure::size_limit));
  }
  // What the reader will hold is charged against the body's bounds before
  // it takes it, in place of the bytes read.
  auto held = [&](std::uint64_t total) -> std::optional<errors::PublicError> {
    if (auto busy = body.hold(total)) return body_refusal(*busy);
    return std::nullopt;
  };
  std::string chunk;
  while (true) {
    chunk.clear();
    auto n = co_await body.read_some(chunk, 1 << 16);
    if (!n) {
      // Timeouts and lack of room are answered first; what remains is the client's own fault, a
      // body too long or broken off.
      if (auto refused = body_refusal(n.error())) co_return common::unexpected(std::move(*refused));
      co_return common::unexpected(reader.fail(n.error() == server::http::BodyError::limit_exceeded
                                                   ? BodyFailure::size_limit
                                                   : BodyFailure::broken));
    }
    if (*n == 0) break;
    // Counts the buffer's capacity, not its size, because clearing the chunk keeps its storage
    // between reads.
    if (auto busy = held(chunk.capacity() + reader.held_after(chunk.size()))) co_return common::unexpected(*busy);
    if (auto refused = reader.feed(chunk)) co_return common::unexpected(std::move(*refused));
  }
  if (auto busy = held(chunk.capacity() + reader.held_to_finish())) co_return common::unexpected(*busy);
  audio_upload::UploadResult upload = reader.finish();
  // Less than was charged to finish: cannot be refused.
  if (upload) (void)body.hold(upload->held);
  co_return upload;
}

std::optional<errors::PublicError> body_refusal(server::http::BodyError error) {
  if (error == server::http::BodyError::timed_out) return upload_timeout_error();
  return respond::body_refusal(error);
}

}  // namespace route_audio
