/*
 * Extracts the text "message" from an exception payload, passes it through the shared detail
 * filter and logs what remains; an unreadable payload goes through the same filter with no
 * message.
 */
#include "dialects/bedrock/exception_detail.h"

#include <vector>

#include "dialects/provider_failure.h"
#include "jsonio/reader.h"

namespace dialects::bedrock {

std::optional<std::string> bedrock_exception_detail(std::string_view payload) {
  std::optional<std::string_view> message;
  auto parsed = jsonio::parse(payload);
  if (parsed && parsed->is_object()) {
    const boost::json::value* m = parsed->get_object().if_contains("message");
    // The view points into `parsed`, which must stay alive until the detail is built.
    if (m != nullptr && m->is_string()) message = std::string_view(m->get_string());
  }
  static const std::vector<std::string> kNoExemptions;
  std::optional<std::string> detail = provider_error_detail(std::nullopt, message, kNoExemptions);
  if (detail) log_provider_declared_failure("bedrock_converse_stream", *detail);
  return detail;
}

}  // namespace dialects::bedrock
