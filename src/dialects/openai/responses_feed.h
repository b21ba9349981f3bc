#pragma once
// State of the OpenAI Responses feed that lives in the normalizer beside the
// shared maps (tools, summary texts, output items, hosted items). The feed
// itself is `Normalizer::feed_openai_responses`, defined in
// responses_feed.cpp.

#include <string>

namespace dialects {

// One output item of a provider-run tool (web search, code interpreter, ...).
struct OpenAiHostedItem {
  std::string item_type;
  std::string item_id;
};

namespace openai {

struct ResponsesFeedState {};

}  // namespace openai
}  // namespace dialects
