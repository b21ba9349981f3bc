#pragma once
// The non-streamed messages rendering: a collected event list becomes one
// Anthropic message object. It sees the whole list, so blocks take the place
// where they first appear and a tool call keeps the place of its start; it
// skips what it cannot show instead of failing the list.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "encode/aggregated.h"
#include "errors/public_error.h"
#include "events/event.h"

namespace encode_messages::aggregate {

common::Expected<encode::AggregatedCompletion, ::errors::PublicError> completed_messages_body_with_reasoning(
    std::string_view seed, std::string_view model, std::span<const events::Event> events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& sealed_reasoning_content,
    bool expose_reasoning_content, bool display_reasoning);

}  // namespace encode_messages::aggregate
