#pragma once
// Pieces of the OpenAI-compatible chat-chunk reader: synthesized call ids,
// metadata-only frames, optional text members and the frame-key listing of
// the "choices" failure.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "dialects/readers.h"

namespace dialects::openai::compatible {

// Process-wide, so concurrent attempts never draw the same id.
extern std::atomic<std::uint64_t> SYNTHESIZED_CALL_IDS;

// "call_gw{index}_{nanos since epoch, hex}_{pid, hex}_{counter, hex}".
std::string synthesized_call_id(std::uint32_t index);
// True when the frame carries none of the keys of a content frame.
bool is_metadata_only_frame(const boost::json::object& frame);
// Absent (nullptr) or null gives none; a string gives itself; anything else
// fails with "{label} must be text".
Read<std::optional<std::string>> wire_text(const boost::json::value* value, std::string_view label);
// The top-level keys as bounded identifiers, sorted, at most eight, for the
// "choices" failure; "none" for a frame without keys.
std::string frame_key_names(const boost::json::object& frame);
// The delta's `content` or `refusal` as text for logprob retention: a string,
// or the "text" of its parts of type "text" joined; otherwise empty.
std::string message_text(const boost::json::object& choice, std::string_view key);
// True when the object has both "content_filter_results" and
// "content_filter_offsets" as objects.
bool is_content_filter_frame(const boost::json::object& object);

}  // namespace dialects::openai::compatible
