#pragma once
// Tolerant reading of provider error bodies, and the facts an OpenAI-family
// error document states.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace error_envelope {

// Borrows from the document it was read from; must not outlive it.
struct ErrorEnvelope {
  std::optional<std::string> code;
  // The rejected parameter as the provider names it; empty counts as present.
  std::optional<std::string> param;
  std::optional<std::string_view> message;
  // The document's nested "error" object, when it is one.
  const boost::json::object* error = nullptr;
};

// The first JSON value of a body; what follows it is ignored. None for an
// empty body, a reading error, or a bare literal or number glued to more text.
std::optional<boost::json::value> parse_error_document(std::string_view body);

std::optional<ErrorEnvelope> openai_family_envelope(const boost::json::value& document);

// A number's JSON text, a non-empty string; none otherwise (nullptr included).
std::optional<std::string> token(const boost::json::value* value);

}  // namespace error_envelope
