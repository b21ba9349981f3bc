#pragma once
// How the gateway's tool-search rounds are shown to each client protocol, as
// if the provider had run a server-side search tool: disclosure events placed
// before the provider's own, encoder set-up, the non-streamed body wrappers
// and the tool_search_requests counters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "admission/admission.h"
#include "common/expected.h"
#include "encode/aggregated.h"
#include "encode/chat_sse.h"
#include "encode_messages/sse_encoder.h"
#include "encode_responses/envelope/envelope.h"
#include "encode_responses/sse_encoder.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "tool_search/records.h"
#include "web_search/admission.h"

namespace tool_presentation {

// The gateway-run tool members of a request's admission, borrowed.
struct GatewayTools {
  std::string_view request_id;
  std::string_view alias;  // the model name the client asked for
  const web_search::WebSearchAdmission* web_search = nullptr;
  std::span<const tool_search::ToolSearchRound> rounds;  // of the attempt that served the client
  const std::vector<std::string>* ignored_parameters = nullptr;
};

// request id + ":tool_search:" + i
std::string round_seed(std::string_view request_id, std::size_t round);
// The declared name when it begins with "tool_search"; otherwise
// "tool_search_tool_regex" (pattern round) or "tool_search_tool_bm25".
std::string search_tool_name(const tool_search::ToolSearchRound& round);

// Four server-tool events per round: a server_tool_use block and its
// tool_search_tool_result, at block index 4294967294 - i.
std::vector<events::Event> messages_prelude_events(std::span<const tool_search::ToolSearchRound> rounds,
                                                   std::string_view request_id);
// Four hosted-item events per round: the tool_search_call item (output index
// 4294967294 - 2i) and its tool_search_output item (4294967293 - 2i), each
// started and completed at once.
std::vector<events::Event> responses_prelude_events(std::span<const tool_search::ToolSearchRound> rounds,
                                                    std::string_view request_id);

// Encoder set-up before `start`; each replaces what the encoder held.
void configure_messages_encoder(encode_messages::MessagesSseEncoder& encoder, const GatewayTools& tools);
void configure_responses_encoder(encode_responses::ResponsesSseEncoder& encoder, const GatewayTools& tools);
void configure_chat_encoder(encode::ChatSseEncoder& encoder, const GatewayTools& tools);

// The whole Responses SSE body of a collected list ending in its terminal.
// Its closing frames (each showing the whole text) are written one at a
// time straight into the body; given its length (`ResponsesSseSize`), the
// body is written into room of exactly that size.
common::Expected<std::string, errors::PublicError> encode_responses_sse(
    const GatewayTools& tools, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    std::span<const events::Event> events, const std::optional<std::string>& reasoning_carrier,
    std::optional<std::uint64_t> length = std::nullopt);

// What writing that body takes, measured without writing it: its length,
// and the room the encoder's copies of the events take beside it meanwhile
// (grown by doubling: twice what it keeps).
struct ResponsesSseSize {
  std::uint64_t length = 0;
  std::uint64_t kept = 0;
};
common::Expected<ResponsesSseSize, errors::PublicError> measure_responses_sse(
    const GatewayTools& tools, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    std::span<const events::Event> events, const std::optional<std::string>& reasoning_carrier);

// The non-streamed Responses body with the gateway tools shown first.
common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_for(
    const GatewayTools& tools, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    std::span<const events::Event> events, const std::optional<std::string>& reasoning_carrier);

// The non-streamed Anthropic body with the gateway tools shown first; the
// gateway's own search tools are not reported among the tools that ran.
common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_for(
    const GatewayTools& tools, std::span<const events::Event> events,
    const std::optional<std::string>& sealed_reasoning_content, bool expose_reasoning_content, bool display_reasoning);

// Web-search citations and the gateway-tool counters on a non-streamed
// chat.completion body.
void annotate_chat_completion_for(boost::json::value& body, const GatewayTools& tools);

// Adds "tool_search->dropped(after_output)" once: search calls that reached
// the client can no longer be answered.
void disclose_dropped(std::vector<std::string>& ignored_parameters);
// The same, on every list a protocol reports: the admission's own (chat and
// messages) and its Responses envelope's.
void disclose_dropped(admission::Admission& admission);

// The admission's gateway tools: its request id, alias, web search, stored
// rounds and ignored parameters, borrowed from it.
GatewayTools gateway_tools(const admission::Admission& admission);

// The same operations taking the admission itself; the Responses forms take
// the envelope of the rung at `route_index`.
void configure_messages_encoder_for(encode_messages::MessagesSseEncoder& encoder,
                                    const admission::Admission& admission);
void configure_responses_encoder(encode_responses::ResponsesSseEncoder& encoder,
                                 const admission::Admission& admission);
common::Expected<std::string, errors::PublicError> encode_responses_sse(
    const admission::Admission& admission, std::size_t route_index, std::int64_t created_at,
    std::span<const events::Event> events, const std::optional<std::string>& reasoning_carrier,
    std::optional<std::uint64_t> length = std::nullopt);
common::Expected<ResponsesSseSize, errors::PublicError> measure_responses_sse(
    const admission::Admission& admission, std::size_t route_index, std::int64_t created_at,
    std::span<const events::Event> events, const std::optional<std::string>& reasoning_carrier);
common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_for(
    const admission::Admission& admission, std::size_t route_index, std::int64_t created_at,
    std::span<const events::Event> events, const std::optional<std::string>& reasoning_carrier);
common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_for(
    const admission::Admission& admission, std::span<const events::Event> events,
    const std::optional<std::string>& sealed_reasoning_content, bool expose_reasoning_content, bool display_reasoning);
void annotate_chat_completion_for(boost::json::value& body, const admission::Admission& admission);

// The attempt's failure when a dial held more search calls than allowed.
errors::Failure withheld_overflow_failure();

}  // namespace tool_presentation
