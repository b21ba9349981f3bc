/*
 * Reads counts and strings out of provider usage objects and does bounded arithmetic on them. The
 * count readers share as_count for the integer test and differ in what a missing or null member
 * means: an error, zero or an absent count. Sums go through one helper that refuses anything above
 * kMaxCount. Failures are returned as message texts, built from the caller's label where one is
 * passed.
 */
#include "events/usage/readers.h"
#include "jsonio/access.h"

#include <boost/json/array.hpp>

namespace events::usage {

namespace {

using jsonio::member;


std::string not_a_count(std::string_view label) {
  return std::string(label) + " must be a non-negative integer";
}

// a + b within kMaxCount.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // Testing a first keeps kMaxCount - a from wrapping; b then has to fit into the room that is
  // left.
  if (a > kMaxCount || b > kMaxCount - a) return std::nullopt;
  return a + b;
}

}  // namespace

std::string overflow_message(std::string_view label) {
  return std::string(label) + " token total overflows a persistable count";
}

// Boost.JSON can hold an integer as signed or unsigned, so both kinds are tested. A double is
// refused even when its value is whole, such as 5.0, and so are strings of digits.
std::optional<std::uint64_t> as_count(const boost::json::value& value) {
  if (value.is_int64()) {
    std::int64_t v = value.get_int64();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (value.is_uint64() && value.get_uint64() <= kMaxCount) return value.get_uint64();
  return std::nullopt;
}

// A missing member, a null and a wrong type all give the same message. The label only shapes that
// message and does not choose the key.
Checked<std::uint64_t> require_u64(const boost::json::object& object, std::string_view label) {
  const boost::json::value* v = member(object, "index");
  if (v != nullptr) {
    if (auto c = as_count(*v)) return *c;
  }
  return common::unexpected(not_a_count(label));
}

// Only a missing or null member becomes 0; a present but invalid value such as -1 is an error.
Checked<std::uint64_t> count_or_zero(const boost::json::object& object) {
  const boost::json::value* v = member(object, "cache_read_input_tokens");
  if (v == nullptr || v->is_null()) return std::uint64_t{0};
  if (auto c = as_count(*v)) return *c;
  return common::unexpected(not_a_count("Anthropic cache_read_input_tokens"));
}

Checked<std::string> require_string(const boost::json::object& object, std::string_view key,
                                    std::string_view label) {
  const boost::json::value* v = member(object, key);
  if (v == nullptr || !v->is_string()) {
    return common::unexpected(std::string(label) + " must be text");
  }
  return std::string(v->get_string());
}

Checked<std::optional<std::uint64_t>> count_if_present(const boost::json::object& object,
                                                       std::string_view key, std::string_view label) {
  const boost::json::value* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (auto c = as_count(*v)) return std::optional<std::uint64_t>(*c);
  return common::unexpected(std::string(label) + "." + std::string(key) +
                            " must be a non-negative integer");
}

Checked<std::uint64_t> bounded_ledger_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                          int terms, std::string_view label) {
  auto sum = add(a, b);
  // With two terms, c is ignored whatever it holds. If the first sum already failed, the third
  // term is not added and the overflow is reported.
  if (sum && terms != 2) sum = add(*sum, c);
  if (!sum) return common::unexpected(overflow_message(label));
  return *sum;
}

Checked<std::optional<std::uint64_t>> optional_usage_detail(const boost::json::object& object,
                                                            std::string_view details_key,
                                                            std::string_view field,
                                                            std::string_view label) {
  using Out = std::optional<std::uint64_t>;
  const boost::json::value* details = member(object, details_key);
  // A missing or null details object means the same as a missing field: not reported. Any other
  // non-object is an error, so a malformed object is not mistaken for silence.
  if (details == nullptr || details->is_null()) return Out();
  const boost::json::object* d = details->if_object();
  if (d == nullptr) return common::unexpected(std::string(label) + " details must be an object");
  const boost::json::value* v = member(*d, field);
  if (v == nullptr || v->is_null()) return Out();
  if (auto c = as_count(*v)) return Out(*c);
  return common::unexpected(not_a_count(label));
}

// Sums the entries by lifetime and returns the one-hour part only if the known lifetimes add up
// exactly to the total. None means the split is unknown, which differs from a returned 0, where
// all writes are five-minute ones.
Checked<std::optional<std::uint64_t>> bedrock_cache_hour_subset(const boost::json::object& usage,
                                                                std::uint64_t total) {
  using Out = std::optional<std::uint64_t>;
  const boost::json::value* details = member(usage, "cacheDetails");
  if (details == nullptr || details->is_null()) return Out();
  const boost::json::array* entries = details->if_array();
  if (entries == nullptr) return common::unexpected(std::string("Bedrock cacheDetails must be an array"));
  // With nothing to split, the entries are not examined.
  if (total == 0 || entries->empty()) return Out();
  std::uint64_t five_minutes = 0;
  std::uint64_t one_hour = 0;
  bool fully_known = true;
  for (const boost::json::value& e : *entries) {
    const boost::json::object* entry = e.if_object();
    if (entry == nullptr) {
      return common::unexpected(std::string("Bedrock cacheDetails entry must be an object"));
    }
    const boost::json::value* tokens = member(*entry, "inputTokens");
    std::optional<std::uint64_t> count = tokens ? as_count(*tokens) : std::nullopt;
    if (!count) return common::unexpected(not_a_count("Bedrock cacheDetails inputTokens"));
    const boost::json::value* ttl = member(*entry, "ttl");
    // Points at the running sum for this entry's lifetime and stays null for a missing, non-text
    // or unknown one.
    std::uint64_t* sum = nullptr;
    if (ttl != nullptr && ttl->is_string()) {
      if (ttl->get_string() == "5m") sum = &five_minutes;
      if (ttl->get_string() == "1h") sum = &one_hour;
    }
    if (sum == nullptr) {
      // The scan goes on so that later malformed entries and excessive known sums are still
      // reported, but the result can then only be none or an error.
      fully_known = false;
      continue;
    }
    auto next = add(*sum, *count);
    if (!next) return common::unexpected(overflow_message("Bedrock cacheDetails"));
    *sum = *next;
  }
  auto both = add(five_minutes, one_hour);
  if (!both) return common::unexpected(overflow_message("Bedrock cacheDetails"));
  // For a total of 100, known sums of 60 and 50 are an error, 60 and 40 give a one-hour share of
  // 40, and 60 and 30 give none because 10 tokens are unexplained.
  if (total < *both) {
    return common::unexpected(std::string("Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens"));
  }
  if (fully_known && *both == total) return Out(one_hour);
  return Out();
}

Checked<std::uint64_t> fold_openai_shaped_reasoning(std::uint64_t output,
                                                    std::optional<std::uint64_t> reasoning,
                                                    ReasoningMode mode) {
  // In the undetermined mode reasoning is added only when it exceeds the output, since a part
  // cannot be larger than its whole: output 50 with reasoning 80 gives 130, but with reasoning 20
  // it stays 50. The included mode never adds.
  bool fold = reasoning && ((*reasoning != 0 && mode == ReasoningMode::excluded) ||
                            (mode == ReasoningMode::undetermined && *reasoning > output));
  if (!fold) return output;
  auto sum = add(output, *reasoning);
  if (!sum) return common::unexpected(overflow_message("OpenAI output"));
  return *sum;
}

}  // namespace events::usage
