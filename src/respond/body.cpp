#include "respond/respond.h"

#include "errors/failure.h"
#include "jsonio/reader.h"
#include "relay/failures.h"

namespace respond {

std::optional<errors::PublicError> body_refusal(server::http::BodyError error) {
  switch (error) {
    case server::http::BodyError::timed_out:
      return relay::deadline_failure().public_error();
    case server::http::BodyError::busy:
      return errors::Failure::over_budget().public_error();
    case server::http::BodyError::limit_exceeded:
    case server::http::BodyError::failed:
      break;
  }
  return std::nullopt;
}

std::optional<errors::PublicError> text_body_refusal(std::string_view body) {
  if (!jsonio::valid_utf8(body)) return errors::PublicError::invalid_json();
  if (auto lone = jsonio::find_lone_surrogate(body)) return errors::PublicError::lone_surrogate(*lone);
  return std::nullopt;
}

boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> read_body(
    server::http::Request& request) {
  if (request.body == nullptr) co_return common::unexpected(errors::PublicError::request_too_large());
  auto body = co_await server::http::read_all(*request.body, kBodyLimit);
  if (body) co_return std::move(*body);
  if (auto refused = body_refusal(body.error())) co_return common::unexpected(std::move(*refused));
  co_return common::unexpected(errors::PublicError::request_too_large());
}

}  // namespace respond
