#include "route_audio/upload.h"

#include <string>

#include "respond/respond.h"
#include "route_audio/serve.h"

namespace route_audio {

boost::asio::awaitable<audio_upload::UploadResult> read_upload(server::http::Request& request) {
  using audio_upload::BodyFailure;
  audio_upload::UploadReader reader(request.headers.find("content-type"));
  if (request.body == nullptr) co_return reader.finish();
  server::http::BodySource& body = *request.body;
  if (auto declared = body.declared_length(); declared && *declared > audio_upload::kBodyLimit) {
    co_return common::unexpected(reader.fail(BodyFailure::size_limit));
  }
  std::string chunk;
  while (true) {
    chunk.clear();
    auto n = co_await body.read_some(chunk, 1 << 16);
    if (!n) {
      if (auto refused = body_refusal(n.error())) co_return common::unexpected(std::move(*refused));
      co_return common::unexpected(reader.fail(n.error() == server::http::BodyError::limit_exceeded
                                                   ? BodyFailure::size_limit
                                                   : BodyFailure::broken));
    }
    if (*n == 0) co_return reader.finish();
    if (auto refused = reader.feed(chunk)) co_return common::unexpected(std::move(*refused));
  }
}

std::optional<errors::PublicError> body_refusal(server::http::BodyError error) {
  if (error == server::http::BodyError::timed_out) return upload_timeout_error();
  return respond::body_refusal(error);
}

}  // namespace route_audio
