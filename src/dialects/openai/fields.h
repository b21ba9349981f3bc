#pragma once
// Readers of the members of OpenAI Responses frames and output items. Each
// names the value it reads by a caller-supplied label in its failure, which is
// always a malformed-provider-output failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "dialects/readers.h"
#include "events/output_item.h"

namespace dialects::openai {

inline constexpr std::size_t kMaxIdentityChars = 256;

// A JSON integer from 0 to 4,294,967,295. Larger counts up to 2^63 - 1 fail
// with "{label} exceeds the supported range"; anything else with
// "{label} must be a non-negative integer".
Read<std::uint32_t> openai_index(const boost::json::object& object, std::string_view key,
                                 std::string_view label);
// Text of 1 to 256 characters (Unicode scalar values).
Read<std::string> openai_identity(const boost::json::object& object, std::string_view key,
                                  std::string_view label);
// As openai_identity; absent or null gives none.
Read<std::optional<std::string>> optional_openai_identity(const boost::json::object& object,
                                                          std::string_view key,
                                                          std::string_view label);
// A copy of the "caller" object; absent or null gives none.
Read<std::optional<boost::json::value>> optional_openai_caller(const boost::json::object& object,
                                                               std::string_view label);
// The item's "status"; absent or null gives none.
Read<std::optional<events::ProviderOutputItemStatus>> openai_status(const boost::json::object& item);
// The item's "phase"; absent or null gives none.
Read<std::optional<events::MessagePhase>> openai_message_phase(const boost::json::object& item);
// Text as is, an integer in decimal; anything else (or nullptr) gives none.
std::optional<std::string> error_code_text(const boost::json::value* value);

}  // namespace dialects::openai
