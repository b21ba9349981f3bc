#pragma once
// The non-streamed chat rendering: a collected event list becomes one
// "chat.completion" object with the content the chat stream would carry.
// Events the stream refuses are skipped here; only the reasoning carrier and
// the sealing rule refuse a list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "encode/aggregated.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "events/usage.h"

namespace encode {

common::Expected<AggregatedCompletion, errors::PublicError> completed_chat_body_with_carrier(
    std::string_view seed, std::string_view model, std::int64_t created, std::span<const events::Event> events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& sealed_reasoning_content,
    bool expose_reasoning_content, bool display_reasoning);

// {"prompt_tokens","completion_tokens","total_tokens","prompt_tokens_details",
// "completion_tokens_details"}, details left null when unknown; null without
// a usage carrying both input and output counts.
boost::json::value completed_chat_usage(const std::optional<events::Usage>& usage);

}  // namespace encode
