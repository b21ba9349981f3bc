#pragma once
// Strict readers of provider usage objects, shared by the dialect feeds.
// A count is a JSON integer from 0 to 2^63 - 1; absent and null mean "not
// reported"; sums must stay within 2^63 - 1 so they persist as signed 64-bit
// integers. Violations come back as message texts that the feeds turn into
// failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"

namespace events::usage {

template <class T>
using Checked = common::Expected<T, std::string>;

inline constexpr std::uint64_t kMaxCount = 9223372036854775807ULL;  // 2^63 - 1

// Whether the provider's output count already contains its reasoning tokens.
enum class ReasoningMode : std::uint8_t { included, excluded, undetermined };

// The value as a count, or none when it is not an integer from 0 to 2^63 - 1.
std::optional<std::uint64_t> as_count(const boost::json::value& value);

// The required member "index".
Checked<std::uint64_t> require_u64(const boost::json::object& object, std::string_view label);
// "cache_read_input_tokens"; absent or null gives 0.
Checked<std::uint64_t> count_or_zero(const boost::json::object& object);
Checked<std::string> require_string(const boost::json::object& object, std::string_view key,
                                    std::string_view label);
Checked<std::optional<std::uint64_t>> count_if_present(const boost::json::object& object,
                                                       std::string_view key, std::string_view label);
// a + b (+ c unless `terms` is 2), within 2^63 - 1.
Checked<std::uint64_t> bounded_ledger_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                          int terms, std::string_view label);
// `field` inside the `details_key` member.
Checked<std::optional<std::uint64_t>> optional_usage_detail(const boost::json::object& object,
                                                            std::string_view details_key,
                                                            std::string_view field,
                                                            std::string_view label);
// The one-hour share of a Bedrock cache-write total, when "cacheDetails"
// accounts for all of it.
Checked<std::optional<std::uint64_t>> bedrock_cache_hour_subset(const boost::json::object& usage,
                                                                std::uint64_t cache_write_total);
// The output count with the reasoning count folded in where the provider
// left it out.
Checked<std::uint64_t> fold_openai_shaped_reasoning(std::uint64_t output,
                                                    std::optional<std::uint64_t> reasoning,
                                                    ReasoningMode mode);

// label + " token total overflows a persistable count"
std::string overflow_message(std::string_view label);

}  // namespace events::usage
