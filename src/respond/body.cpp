#include "respond/respond.h"

namespace respond {

boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> read_body(
    server::http::Request& request) {
  if (request.body != nullptr) {
    auto body = co_await server::http::read_all(*request.body, kBodyLimit);
    if (body) co_return std::move(*body);
  }
  co_return common::unexpected(errors::PublicError::request_too_large());
}

}  // namespace respond
