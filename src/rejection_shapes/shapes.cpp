/*
 * Reads provider error bodies and relayed error texts and pulls out a reason, a sentence or a yes
 * or no. Input that lacks the expected shape gives none or false. The relay recognisers build on
 * json_error_sentence to get the human text from a quoted document, and the encrypted-reasoning
 * check calls itself on each document nested under error.metadata.raw.
 */
#include "rejection_shapes/shapes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "error_envelope/envelope.h"
#include "jsonio/access.h"
#include "jsonio/reader.h"
#include "rejection_shapes/code_predicates.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace rejection_shapes {

namespace {

using jsonio::member;
using jsonio::string_member;



// Accepts ASCII letters, digits, space, '-', '.' and '_', and refuses the empty name. The name
// goes in front of a message as "name: ", so a colon, line feed or quote within it would blur
// where the message starts.
bool plain_provider_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return !name.empty();
}

constexpr std::string_view kDecodeFailurePrefix = "failed to decode error response:";

}  // namespace

// Looks at the first element of choices alone. The reason comes from the error code inside
// content_filter_results if that is a refusal code, else from the finish reason; with neither, the
// choice does not count as filtered.
std::optional<FilteredChoice> filtered_choice(const boost::json::value& value) {
  const boost::json::value* choices = member(value, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
  const boost::json::value& choice = choices->get_array().front();
  if (!choice.is_object()) return std::nullopt;

  std::optional<std::string_view> finish = string_member(choice, "finish_reason");
  bool finish_counts = finish && (*finish == "safety" || *finish == "content_filter");
  const boost::json::value* results = member(choice, "content_filter_results");
  const boost::json::value* error = results ? member(*results, "error") : nullptr;
  // An error that is not an object is treated as absent, so the finish reason can still decide.
  if (error != nullptr && !error->is_object()) error = nullptr;

  FilteredChoice out;
  std::optional<std::string_view> code = error ? string_member(*error, "code") : std::nullopt;
  // The check normalizes the code, but the reason keeps the provider's spelling. With
  // finish_reason "stop" and code "cyber_policy" the reason is "cyber_policy"; with
  // "content_filter" and an unlisted code it is "content_filter".
  if (code && rejection_shapes::is_refusal_code(*code)) {
    out.reason = std::string(*code);
  } else if (finish_counts) {
    out.reason = std::string(*finish);
  } else {
    return std::nullopt;
  }
  if (error != nullptr) {
    std::optional<std::string_view> message = string_member(*error, "message");
    if (message && !text::trim_white_space(*message).empty()) out.message = std::string(*message);
  }
  return out;
}

std::optional<std::string> json_error_sentence(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const boost::json::value* error = member(value, "error");
  // Sources are tried in order: error.message, the top-level message, detail, then error itself as
  // a string. The first one found decides, so a blank one gives none without a look at the rest.
  std::optional<std::string_view> sentence;
  if (error != nullptr && error->is_object()) sentence = string_member(*error, "message");
  if (!sentence) sentence = string_member(value, "message");
  if (!sentence) sentence = string_member(value, "detail");
  if (!sentence && error != nullptr && error->is_string()) sentence = std::string_view(error->get_string());
  if (!sentence) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*sentence);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The prefix is matched without regard to ASCII case, the "raw: " marker exactly. What follows the
// marker is first read as a JSON document, and searched as plain text if that fails.
std::optional<RelayedDecodeFailure> relayed_decode_failure(std::string_view input) {
  std::string_view t = text::trim_start_white_space(input);
  if (t.size() < kDecodeFailurePrefix.size() ||
      !text::iequals_ascii(t.substr(0, kDecodeFailurePrefix.size()), kDecodeFailurePrefix)) {
    return std::nullopt;
  }
  std::size_t raw_at = t.find("raw: ");
  if (raw_at == std::string_view::npos) return std::nullopt;
  std::string_view raw = text::trim_start_white_space(t.substr(raw_at + 5));

  if (std::optional<boost::json::value> doc = error_envelope::parse_error_document(raw)) {
    RelayedDecodeFailure out;
    // A code of "0" is dropped and counts as no code; the sentence is still taken.
    if (auto env = error_envelope::openai_family_envelope(*doc); env && env->code && *env->code != "0") {
      out.code = env->code;
    }
    std::optional<std::string> sentence = json_error_sentence(*doc);
    // A document that parses but holds no sentence ends here; the text search below is for raw
    // text that did not parse.
    if (!sentence) return std::nullopt;
    out.message = std::move(*sentence);
    return out;
  }

  constexpr std::string_view kMessageKey = "\"message\":\"";
  std::size_t at = raw.find(kMessageKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = raw.substr(at + kMessageKey.size());
  // Without a closing quote, find gives npos and substr takes the rest, so a quoted body cut off
  // in mid-message still yields its text: {"message":"Too many req gives "Too many req".
  std::string_view message = text::trim_white_space(after.substr(0, after.find('"')));
  if (message.empty()) return std::nullopt;
  return RelayedDecodeFailure{std::nullopt, std::string(message)};
}

// Replaces the message only where it is one of two generic sentences, compared without regard to
// case, outer white space or final full stops: "Provider returned error." qualifies. Any other
// message gives none, so a specific one is not overridden.
std::optional<std::string> upstream_relayed_message(const boost::json::value& error,
                                                    std::string_view message) {
  std::string_view m = text::trim_white_space(message);
  while (!m.empty() && m.back() == '.') m.remove_suffix(1);
  if (m.empty()) return std::nullopt;
  if (!text::iequals_ascii(m, "provider returned error") && !text::iequals_ascii(m, "provider error")) {
    return std::nullopt;
  }
  const boost::json::value* metadata = member(error, "metadata");
  const boost::json::value* raw = metadata ? member(*metadata, "raw") : nullptr;
  if (raw == nullptr) return std::nullopt;

  std::optional<std::string> inner;
  if (raw->is_string()) {
    std::string_view raw_text(raw->get_string());
    // Raw text that is JSON must contain an error sentence; text that is not JSON is itself taken
    // as the sentence, trimmed.
    if (auto doc = jsonio::parse(raw_text)) {
      inner = json_error_sentence(*doc);
    } else {
      inner = std::string(text::trim_white_space(raw_text));
    }
  } else if (raw->is_object()) {
    inner = json_error_sentence(*raw);
  }
  if (!inner || inner->empty()) return std::nullopt;

  // metadata is not null here, because raw was found in it. A name that is not plain is left out
  // and the message stands alone: "host-1" and "overloaded" give "host-1: overloaded".
  if (std::optional<std::string_view> name = string_member(*metadata, "provider_name")) {
    std::string_view trimmed = text::trim_white_space(*name);
    if (plain_provider_name(trimmed)) return std::string(trimmed) + ": " + *inner;
  }
  return inner;
}

bool names_account_policy_block(std::string_view t) {
  return text::icontains_ascii(t, "has been blocked for a previous policy violation");
}

// Tests the document's own code and message first and goes down into error.metadata.raw if neither
// matches, so a verdict at any relay level is enough. The raw value may be an object or a string
// holding another document.
bool encrypted_reasoning_verdict(const boost::json::value& document) {
  std::optional<error_envelope::ErrorEnvelope> env = error_envelope::openai_family_envelope(document);
  if (!env) return false;
  if (env->code == std::string("invalid_encrypted_content")) return true;
  if (env->message) {
    std::string_view m = text::trim_start_white_space(*env->message);
    // Both the opening words and the later phrase are required, which leaves room for whatever the
    // provider puts between them.
    if (text::starts_with(m, "The encrypted content ") && m.find(" could not be verified") != std::string_view::npos) {
      return true;
    }
  }
  if (env->error == nullptr) return false;
  const boost::json::value* metadata = env->error->if_contains("metadata");
  if (metadata == nullptr || !metadata->is_object()) return false;
  const boost::json::value* raw = member(*metadata, "raw");
  if (raw == nullptr) return false;
  if (raw->is_object()) return encrypted_reasoning_verdict(*raw);
  if (raw->is_string()) {
    // Each relay level is a strictly shorter text, so the descent ends.
    if (auto inner = error_envelope::parse_error_document(raw->get_string())) {
      return encrypted_reasoning_verdict(*inner);
    }
  }
  return false;
}

bool rejected_caller_reference_not_found(std::string_view body) {
  std::optional<boost::json::value> doc = error_envelope::parse_error_document(body);
  if (!doc) return false;
  const boost::json::value* error = member(*doc, "error");
  // An absent type compares unequal to the text, so it is refused like a wrong one.
  if (error == nullptr || string_member(*error, "type") != std::string_view("invalid_request_error")) {
    return false;
  }
  // A param of "input" is enough by itself; otherwise the message must begin with one of the
  // prefixes, matched with their case and trailing space.
  if (string_member(*error, "param") == std::string_view("input")) return true;
  std::optional<std::string_view> message = string_member(*error, "message");
  if (!message) return false;
  for (std::string_view prefix : {"Item with id ", "Conversation with id ", "Previous response with id ",
                                  "Response with id "}) {
    if (text::starts_with(*message, prefix)) return true;
  }
  return false;
}

}  // namespace rejection_shapes
