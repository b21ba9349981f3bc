#include "encode_messages/errors/error_body.h"

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace encode_messages::errors {

namespace {

std::string_view inner_type(const ::errors::PublicError& error) {
  switch (error.status_code) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 503:
      return "overloaded_error";
    default:
      return error.error_type == "invalid_request_error" ? "invalid_request_error" : "api_error";
  }
}

}  // namespace

boost::json::value anthropic_error_body(const ::errors::PublicError& error) {
  std::string message = error.message;
  if (error.param && !error.param->empty()) message += " (param: " + *error.param + ")";
  boost::json::object inner;
  inner["type"] = inner_type(error);
  inner["message"] = std::move(message);
  if (error.refusal_reason) inner["refusal_reason"] = ::errors::name(*error.refusal_reason);
  boost::json::object body;
  body["type"] = "error";
  body["error"] = std::move(inner);
  return body;
}

}  // namespace encode_messages::errors
