#pragma once
// The running reader of one attempt's OpenAI-shaped usage objects (Responses
// and chat completions): merges what each object reports, tracks whether the
// provider's output count includes its reasoning tokens, and gives the
// attempt's usage as the encoders and settlement need it.

#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "events/usage.h"
#include "events/usage/readers.h"

namespace events::usage {

struct OpenAiUsageAccumulator {
  // The merge of every observation, as reported: cached tokens not reduced,
  // reasoning not folded into the output.
  Usage usage;
  // The provider's total as first reported; cleared for good once counts
  // changed between objects.
  std::optional<std::uint64_t> total_tokens;
  // The largest one-hour cache-write count seen while no write total is known.
  std::optional<std::uint64_t> pending_cache_write_1h;
  bool reasoning_mode_settled = false;
  bool counts_changed = false;
  bool input_changed = false;
  // Set by the owner: the provider counts cache writes inside cached tokens.
  bool cache_writes_within_reads = false;
  ReasoningMode reasoning_mode = ReasoningMode::undetermined;

  // Reads one usage object ("prompt_tokens"… for chat, "input_tokens"… for
  // Responses). On a message nothing changes.
  Checked<Usage> update(const boost::json::object& object, bool chat);
  // The "usage" member of a Responses object: nullptr or null gives none.
  Checked<std::optional<Usage>> update_responses(const boost::json::value* value);
};

}  // namespace events::usage
