/*
 * Inspects single chat-completion chunks for the stream reader and makes ids for tool calls that
 * arrive without one. The inspecting helpers keep no state and only read the JSON they are given.
 * They differ in strictness: wire_text fails on a wrong type, while message_text returns whatever
 * text it can find. Id making is the one stateful part and shares an atomic counter across the
 * process.
 */
#include "dialects/openai/compatible/frame.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "common/clock.h"

namespace dialects::openai::compatible {

std::atomic<std::uint64_t> SYNTHESIZED_CALL_IDS{0};

namespace {

std::string hex(std::uint64_t v) {
  // Sixteen hex digits for a full 64-bit value plus the terminating zero; 255 gives "ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// The serial separates ids made within the same clock reading, and the process id separates
// processes. Index 2, clock 26, process 16 and serial 0 give "call_gw2_1a_10_0".
std::string synthesized_call_id(std::uint32_t index) {
  const std::uint64_t clock = common::unix_nanos_now();
  const std::uint64_t serial = SYNTHESIZED_CALL_IDS.fetch_add(1, std::memory_order_seq_cst);
  return "call_gw" + std::to_string(index) + "_" + hex(clock) + "_" +
         hex(static_cast<std::uint64_t>(::getpid())) + "_" + hex(serial);
}

// Judged by top-level key names alone, so a listed key counts even when its value is null.
bool is_metadata_only_frame(const boost::json::object& frame) {
  static constexpr std::array<std::string_view, 14> kContentKeys = {
      "text",    "delta",   "error",      "output",     "detail",   "message",       "content",
      "refusal", "tool_calls", "completion", "candidates", "function_call", "finish_reason",
      "reasoning_content",
  };
  for (const auto& member : frame) {
    const std::string_view key = member.key();
    if (std::find(kContentKeys.begin(), kContentKeys.end(), key) != kContentKeys.end()) return false;
  }
  return true;
}

// Absent and null both give an empty optional, which callers treat apart from a failure; an empty
// string is passed through as text.
Read<std::optional<std::string>> wire_text(const boost::json::value* value, std::string_view label) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (value->is_string()) return std::optional<std::string>{std::string(value->get_string())};
  return common::unexpected(malformed(std::string(label) + " must be text"));
}

std::string frame_key_names(const boost::json::object& frame) {
  if (frame.empty()) return "none";
  std::vector<std::string> keys;
  keys.reserve(frame.size());
  for (const auto& member : frame) {
    const std::string_view key = member.key();
    // The emptiness test is needed because all_of is true for an empty key. Accepted names are cut
    // to 32 bytes, and no values from the frame enter the message.
    const bool ok = !key.empty() && std::all_of(key.begin(), key.end(), identifier_char);
    keys.emplace_back(ok ? key.substr(0, 32) : std::string_view("non-identifier"));
  }
  // Sorting makes the message independent of the key order in the frame. With nine keys, eight are
  // named and a trailing mark shows that more exist.
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size() && i < 8; ++i) {
    if (i > 0) out.append(", ");
    out.append(keys[i]);
  }
  if (keys.size() > 8) out.append(", \xE2\x80\xA6");
  return out;
}

// Looks up the delta itself and never fails, because the reader calls it before checking the
// delta. Text parts are joined without a separator: "Hel" and "lo" give "Hello".
std::string message_text(const boost::json::object& choice, std::string_view key) {
  const boost::json::value* delta = choice.if_contains("delta");
  if (delta == nullptr || !delta->is_object()) return {};
  const boost::json::value* member = delta->get_object().if_contains(key);
  if (member == nullptr) return {};
  if (member->is_string()) return std::string(member->get_string());
  std::string out;
  if (!member->is_array()) return out;
  for (const auto& part : member->get_array()) {
    if (!part.is_object()) continue;
    const auto& p = part.get_object();
    const boost::json::value* type = p.if_contains("type");
    const boost::json::value* text = p.if_contains("text");
    if (type && type->is_string() && type->get_string() == "text" && text && text->is_string()) {
      out.append(text->get_string());
    }
  }
  return out;
}

// Both members must be objects; the reader uses this to accept a choice that has no delta.
bool is_content_filter_frame(const boost::json::object& object) {
  const boost::json::value* results = object.if_contains("content_filter_results");
  const boost::json::value* offsets = object.if_contains("content_filter_offsets");
  return results && offsets && results->is_object() && offsets->is_object();
}

}  // namespace dialects::openai::compatible
