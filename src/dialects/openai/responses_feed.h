#pragma once
// State of the OpenAI Responses feed that lives in the normalizer beside the
// shared maps (tools, summary texts, output items, hosted items). The feed
// itself is `Normalizer::feed_openai_responses` (responses_feed.cpp), with
// its output items in responses_items.cpp, hosted tools in
// responses_hosted.cpp, tool calls in responses_tools.cpp and probability
// records in responses_probability.cpp.

#include <cstdint>
#include <set>
#include <string>

namespace dialects {

// One output item of a provider-run tool (web search, code interpreter, ...).
struct OpenAiHostedItem {
  std::string item_type;
  std::string item_id;
  std::string item_json;  // compact JSON of the item as last reported
};

namespace openai {

struct ResponsesFeedState {
  // Output indexes whose item has completed (by its done event or by the
  // close at the end); only grows.
  std::set<std::uint32_t> completed_items;
  // The attempt asked for token probabilities: finished messages and the
  // terminal response yield their records.
  bool logprobs_wanted = false;
};

}  // namespace openai
}  // namespace dialects
