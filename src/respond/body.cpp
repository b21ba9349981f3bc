#include "respond/respond.h"

namespace respond {

boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> read_body(
    server::http::Request& request) {
  if (request.body != nullptr) {
    auto body = co_await server::http::read_all(*request.body, kBodyLimit);
    if (body) co_return std::move(*body);
  }
  co_return common::unexpected(errors::PublicError::make(
      413, "request_too_large",
      "Request body exceeds the gateway limit. Reduce the request size and resend.",
      "invalid_request_error"));
}

}  // namespace respond
