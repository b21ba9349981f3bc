/*
 * Reduces a usage snapshot to four plain token counts, taking cache reads and writes out of the
 * input count so that the input figures do not overlap.
 */
#include "encode_messages/usage/usage_object.h"

#include "common/saturating.h"

namespace encode_messages::usage {

boost::json::object usage_object(std::uint64_t input_tokens, std::uint64_t cache_creation_input_tokens,
                                 std::uint64_t cache_read_input_tokens, std::uint64_t output_tokens) {
  boost::json::object out;
  out["input_tokens"] = input_tokens;
  out["cache_creation_input_tokens"] = cache_creation_input_tokens;
  out["cache_read_input_tokens"] = cache_read_input_tokens;
  out["output_tokens"] = output_tokens;
  return out;
}

boost::json::object messages_usage(const std::optional<events::Usage>& usage) {
  // Half a snapshot counts as none: output tokens without input tokens still give four zeros.
  if (!usage || !usage->input_tokens || !usage->output_tokens) return usage_object(0, 0, 0, 0);
  std::uint64_t read = usage->cached_input_tokens.value_or(0);
  std::uint64_t written = usage->cache_creation_input_tokens.value_or(0);
  // With 100 input tokens, 30 read and 20 written this gives 50; cache counts above the input stop
  // at 0 instead of wrapping.
  std::uint64_t input = common::saturating_sub(common::saturating_sub(*usage->input_tokens, read), written);
  return usage_object(input, written, read, *usage->output_tokens);
}

}  // namespace encode_messages::usage
