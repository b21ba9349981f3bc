#pragma once
// The non-streamed Responses body: the streaming encoder run over a collected
// event list, keeping the response object of its terminal frame, so a
// non-streamed client sees exactly what a streaming one sees at the end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "encode/aggregated.h"
#include "encode_responses/envelope/envelope.h"
#include "encode_responses/sse_encoder.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "web_search/admission.h"

namespace encode_responses::aggregate {

// A list that ended in a failure is not encoded: the body is null and the
// failure is returned for the caller to settle and show.
common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_with_gateway_tools(
    std::string_view seed, std::string model, std::int64_t created_at, envelope::ResponsesEnvelope envelope,
    std::span<const events::Event> events, const std::optional<std::string>& reasoning_carrier,
    const std::optional<web_search::WebSearchAdmission>& web_search,
    const std::optional<ToolSearchPrelude>& tool_search_prelude);

}  // namespace encode_responses::aggregate
