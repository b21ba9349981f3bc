/*
 * Reads a provider's error body for what it says about the refused request; each dialect keeps
 * this in different members, or only in the wording of its message. The rejected_ functions parse
 * the body afresh, pick a candidate by dialect, then check or mask it, so loose provider text does
 * not pass for a code or a path. Their strings are owned, as the parsed document dies on return,
 * whereas error_message_field returns a view into a document its caller must keep alive. A body
 * that does not parse or fit is an ordinary case and mostly ends in no answer.
 */
#include "param_attribution/attribution.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "error_envelope/envelope.h"
#include "events/wire_token.h"
#include "jsonio/access.h"
#include "rejection_shapes/shapes.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace param_attribution {

namespace {

using jsonio::member;
using jsonio::string_member;

using dialects::Dialect;

// The code, parameter and model lookups treat the pair alike because one envelope reader serves
// both; rejected_detail tells them apart.
bool openai_family(Dialect d) { return d == Dialect::openai_responses || d == Dialect::openai_compatible; }



// error.<key>, when "error" is an object.
const boost::json::value* error_member(const boost::json::value& doc, std::string_view key) {
  const boost::json::value* error = member(doc, "error");
  return error ? member(*error, key) : nullptr;
}

// Digits and '-' pass here, yet valid_parameter_path refuses them as the first byte of a path.
bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Last gate for the per-dialect readers, which return raw text: a candidate such as "the field",
// with its space, becomes none.
std::optional<std::string> validated(std::optional<std::string> candidate) {
  if (candidate && valid_parameter_path(*candidate)) return candidate;
  return std::nullopt;
}

// An explicit param ends the search even when it is malformed: validated then drops it and the
// message is not tried.
std::optional<std::string> openai_parameter(const boost::json::value& doc) {
  auto env = error_envelope::openai_family_envelope(doc);
  if (!env) return std::nullopt;
  if (env->param) return env->param;
  if (!env->message) return std::nullopt;
  std::string_view m = *env->message;
  std::string_view rest;
  if (text::starts_with(m, "Unrecognized request argument supplied: ")) {
    // 40 is the length of the prefix just matched, as 19 is below; a reworded prefix needs its
    // number changed too.
    rest = m.substr(40);
  } else if (text::starts_with(m, "Unknown parameter: ")) {
    rest = m.substr(19);
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
  // Full stops are stripped before quotes because the sentence's stop sits outside them:
  // "'top_p'." loses the stop, then both quotes. In the other order the closing quote would stay.
  return std::string(rest);
}

// Tries the text before the first ": ", then a leading backquoted name: "messages.0.role: bad
// value" gives messages.0.role, and "`top_k` is too large" gives top_k.
std::optional<std::string> anthropic_parameter(const boost::json::value& doc) {
  const boost::json::value* message = error_member(doc, "message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  std::string_view m(message->get_string());
  std::size_t colon = m.find(": ");
  // Checked here as well as in validated, since prose before a colon must fall through to the
  // backquote form.
  if (colon != std::string_view::npos && valid_parameter_path(m.substr(0, colon))) {
    return std::string(m.substr(0, colon));
  }
  return quoted_leading_name(m);
}

// The first violation with a string field wins, in document order. Without one, a message such as
// "* contents.parts: must not be empty" gives contents.parts, the text between the bullet and the
// next ": ".
std::optional<std::string> gemini_parameter(const boost::json::value& doc) {
  const boost::json::value* error = member(doc, "error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const boost::json::value* details = member(*error, "details");
  if (details != nullptr && details->is_array()) {
    for (const boost::json::value& d : details->get_array()) {
      std::optional<std::string_view> type = string_member(d, "@type");
      const boost::json::value* violations = member(d, "fieldViolations");
      // An entry of another kind is passed over rather than ending the search. The type is matched
      // by its end, so a URL prefix before the name does not matter.
      if (!type || !text::ends_with(*type, "google.rpc.BadRequest") || violations == nullptr ||
          !violations->is_array() || violations->get_array().empty()) {
        continue;
      }
      for (const boost::json::value& v : violations->get_array()) {
        if (std::optional<std::string_view> field = string_member(v, "field")) return std::string(*field);
      }
    }
  }
  std::optional<std::string_view> message = string_member(*error, "message");
  if (!message || message->size() < 2 || !text::starts_with(*message, "* ")) return std::nullopt;
  std::string_view rest = message->substr(2);
  std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, colon));
}

}  // namespace

std::optional<std::string_view> error_message_field(Dialect dialect, const boost::json::value& document) {
  switch (dialect) {
    case Dialect::openai_responses:
    case Dialect::openai_compatible: {
      auto env = error_envelope::openai_family_envelope(document);
      return env ? env->message : std::nullopt;
    }
    case Dialect::anthropic_messages:
    case Dialect::gemini_generate_content: {
      const boost::json::value* m = error_member(document, "message");
      if (m != nullptr && m->is_string()) return std::string_view(m->get_string());
      return std::nullopt;
    }
    // Here the message sits at the top of the document, not under "error".
    case Dialect::bedrock_converse_stream:
      return string_member(document, "message");
    case Dialect::quillet_velmora:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators above, as every case returns.
  return std::nullopt;
}

// A dialect without a branch here leaves the candidate empty and gets none.
std::optional<std::string> rejected_code(Dialect dialect, std::string_view body) {
  std::optional<boost::json::value> doc = error_envelope::parse_error_document(body);
  if (!doc) return std::nullopt;
  std::optional<std::string> candidate;
  if (openai_family(dialect)) {
    if (auto env = error_envelope::openai_family_envelope(*doc)) candidate = env->code;
  } else if (dialect == Dialect::anthropic_messages) {
    const boost::json::value* code = error_member(*doc, "code");
    // A null code counts as absent and yields to the error's type.
    candidate = error_envelope::token(code != nullptr && !code->is_null() ? code : error_member(*doc, "type"));
  } else if (dialect == Dialect::gemini_generate_content) {
    const boost::json::value* status = error_member(*doc, "status");
    // Only an absent status falls back to the code; a null one is still what token is given.
    candidate = error_envelope::token(status != nullptr ? status : error_member(*doc, "code"));
  }
  if (candidate && events::is_wire_token(*candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> rejected_parameter(Dialect dialect, std::string_view body) {
  std::optional<boost::json::value> doc = error_envelope::parse_error_document(body);
  if (!doc) return std::nullopt;
  if (openai_family(dialect)) return validated(openai_parameter(*doc));
  if (dialect == Dialect::anthropic_messages) return validated(anthropic_parameter(*doc));
  if (dialect == Dialect::gemini_generate_content) return validated(gemini_parameter(*doc));
  return std::nullopt;
}

// False also covers "cannot tell": another dialect, a body that does not parse, or an envelope
// without a code.
bool rejected_model_not_found(Dialect dialect, std::string_view body) {
  if (!openai_family(dialect)) return false;
  std::optional<boost::json::value> doc = error_envelope::parse_error_document(body);
  if (!doc) return false;
  auto env = error_envelope::openai_family_envelope(*doc);
  return env && env->code && text::iequals_ascii(*env->code, "model_not_found");
}

bool generic_error_code(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kGeneric = {
      "error", "bad_request", "invalid_request", "invalid_argument", "invalid_request_body", "invalid_request_error",
  };
  // all_of holds for an empty range, so an empty code is generic too, like a bare number such as
  // "400".
  if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return std::any_of(kGeneric.begin(), kGeneric.end(),
                     [&](std::string_view g) { return text::iequals_ascii(code, g); });
}

std::optional<std::string> rejected_detail(Dialect dialect, std::string_view body, dialects::ExemptList exempt) {
  std::optional<boost::json::value> doc = error_envelope::parse_error_document(body);
  if (!doc) {
    if (dialect == Dialect::quillet_velmora) return std::nullopt;
    std::string_view t = text::trim_white_space(body);
    // The 512 bytes are counted after trimming. A leading '<', '[' or '{' points to markup or
    // broken JSON, which would make a poor one-line detail.
    if (t.empty() || t.size() > 512 || t.front() == '<' || t.front() == '[' || t.front() == '{') {
      return std::nullopt;
    }
    return dialects::sanitized_detail(t, exempt);
  }
  std::optional<std::string_view> message = error_message_field(dialect, *doc);
  if (!message) return std::nullopt;
  if (dialect == Dialect::openai_compatible) {
    auto env = error_envelope::openai_family_envelope(*doc);
    if (env && env->error != nullptr) {
      // The envelope's error is an object member of the document.
      const boost::json::value* error = member(*doc, "error");
      // When the error wraps a message relayed from further upstream, that inner message replaces
      // the outer one; either is masked before it leaves.
      if (auto inner = rejection_shapes::upstream_relayed_message(*error, *message)) {
        return dialects::sanitized_detail(*inner, exempt);
      }
    }
  }
  return dialects::sanitized_detail(*message, exempt);
}

// One pass, with `last` holding what the previous step consumed. In "a[12].b" the index is read
// whole, moving i from 1 to 5; the dot passes because 'b' follows, and the path ends in a segment.
bool valid_parameter_path(std::string_view p) {
  if (p.empty() || p.size() > kMaxParameterPathBytes) return false;
  char first = p.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  enum class Last { segment, dot, index } last = Last::segment;
  for (std::size_t i = 1; i < p.size();) {
    char c = p[i];
    if (segment_char(c)) {
      last = Last::segment;
      ++i;
    } else if (c == '.') {
      // Looking one byte ahead refuses "a.", "a..b" and "a.[0]" at the dot itself.
      if (last == Last::dot || i + 1 >= p.size() || !segment_char(p[i + 1])) return false;
      last = Last::dot;
      ++i;
    } else if (c == '[') {
      if (last == Last::dot) return false;
      std::size_t j = i + 1;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
      // "a[]" fails for having no digits, "a[1" for running out, "a[1x]" for the wrong closing
      // byte.
      if (j == i + 1 || j >= p.size() || p[j] != ']') return false;
      last = Last::index;
      i = j + 1;
    } else {
      return false;
    }
  }
  return last != Last::dot;
}

// In "`top_k`" the closing quote is at 6, so five bytes are taken from 1. Two adjacent backquotes
// give an empty string, which valid_parameter_path refuses later.
std::optional<std::string> quoted_leading_name(std::string_view t) {
  if (t.empty() || t.front() != '`') return std::nullopt;
  std::size_t close = t.find('`', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(t.substr(1, close - 1));
}

}  // namespace param_attribution
