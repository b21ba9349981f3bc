/*
 * Each reader looks up one member of a JSON object and returns it typed, or fails with a
 * malformed-output failure built from a text naming the value. The optional variants settle the
 * absent and null cases first and then apply the same strict check, so a present but wrong value
 * still fails. No state is kept between calls, so the readers can run in any order. The error-code
 * reader stands apart: it returns none instead of failing, whatever it is given.
 */
#include "dialects/openai/fields.h"

#include "events/usage/readers.h"
#include "text/unicode.h"

namespace dialects::openai {

namespace {

std::string with_label(std::string_view label, std::string_view rest) {
  std::string out(label);
  out.append(rest);
  return out;
}

}  // namespace

// An absent key and a value that as_count rejects both fall through to the last line and share its
// message. A count that was read but does not fit gets its own message: 4294967295 is returned,
// 4294967296 exceeds the range.
Read<std::uint32_t> openai_index(const boost::json::object& object, std::string_view key,
                                 std::string_view label) {
  const boost::json::value* v = object.if_contains(key);
  if (v != nullptr) {
    if (auto count = events::usage::as_count(*v)) {
      if (*count <= UINT32_MAX) return static_cast<std::uint32_t>(*count);
      return common::unexpected(malformed(with_label(label, " exceeds the supported range")));
    }
  }
  return common::unexpected(malformed(with_label(label, " must be a non-negative integer")));
}

Read<std::string> openai_identity(const boost::json::object& object, std::string_view key,
                                  std::string_view label) {
  auto text = events::usage::require_string(object, key, label);
  if (!text) return common::unexpected(malformed(std::move(text.error())));
  // The limit counts characters, not bytes, so an ID of 200 two-byte letters (400 bytes) passes.
  const std::size_t chars = text::count_chars(*text);
  if (chars < 1 || chars > kMaxIdentityChars) {
    return common::unexpected(
        malformed(with_label(label, " must contain between 1 and 256 characters")));
  }
  return std::move(*text);
}

Read<std::optional<std::string>> optional_openai_identity(const boost::json::object& object,
                                                          std::string_view key,
                                                          std::string_view label) {
  const boost::json::value* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  // Only absent and null count as none. An empty string reaches this call and fails its minimum of
  // one character.
  auto text = openai_identity(object, key, label);
  if (!text) return common::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Read<std::optional<boost::json::value>> optional_openai_caller(const boost::json::object& object,
                                                               std::string_view label) {
  const boost::json::value* v = object.if_contains("caller");
  if (v == nullptr || v->is_null()) return std::optional<boost::json::value>();
  if (!v->is_object()) return common::unexpected(malformed(with_label(label, " must be an object")));
  return std::optional<boost::json::value>(*v);
}

Read<std::optional<events::ProviderOutputItemStatus>> openai_status(const boost::json::object& item) {
  using Out = std::optional<events::ProviderOutputItemStatus>;
  const boost::json::value* v = item.if_contains("status");
  if (v == nullptr || v->is_null()) return Out();
  if (!v->is_string()) return common::unexpected(malformed("OpenAI output item status must be text"));
  // A name the lookup does not know fails the read; it is not treated as an absent status.
  if (auto status = events::output_item_status_from_name(v->get_string())) return Out(*status);
  return common::unexpected(malformed("OpenAI output item status is invalid"));
}

Read<std::optional<events::MessagePhase>> openai_message_phase(const boost::json::object& item) {
  using Out = std::optional<events::MessagePhase>;
  const boost::json::value* v = item.if_contains("phase");
  if (v == nullptr || v->is_null()) return Out();
  if (!v->is_string()) {
    return common::unexpected(malformed("OpenAI assistant message phase must be text"));
  }
  if (auto phase = events::message_phase_from_name(v->get_string())) return Out(*phase);
  return common::unexpected(malformed("OpenAI assistant message phase is invalid"));
}

std::optional<std::string> error_code_text(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_int64()) return std::to_string(value->get_int64());
  // Boost.JSON parses integers as int64 where they fit and as uint64 only above that, so both
  // branches are needed. 429 gives "429", while 1.5 gives none.
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  return std::nullopt;
}

}  // namespace dialects::openai
