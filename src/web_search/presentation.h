#pragma once
// How a gateway-run web search is shown to each client protocol: usage
// counters, the disclosure events fed ahead of the provider's own, and the
// implementations the chat and messages encoders call through.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "encode/aggregated.h"
#include "encode/gateway_tools.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "web_search/admission.h"

namespace web_search {

// The synthetic index of every disclosure event; encoders map it to their
// next free position.
inline constexpr std::uint32_t kDisclosureIndex = 4294967295u;

// {"web_search_requests": requests}
boost::json::object server_tool_use_details(std::uint32_t requests);

// With a record and an object usage: "server_tool_use_details" replaced whole
// (kept in place) or added last. Anything else is left alone.
void annotate_usage_details(boost::json::value& usage, const std::optional<WebSearchAdmission>& web_search);

// Anthropic usage: "server_tool_use" set the same way.
boost::json::value annotate_messages_usage(boost::json::value usage, std::uint32_t requests);

// The server_tool_use "web_search" block and its web_search_tool_result,
// as four server-tool events.
std::vector<events::Event> web_search_prelude_events(const WebSearchAdmission& web_search, std::string_view seed);

// The completed web_search_call item, started and completed.
std::vector<events::Event> responses_web_search_events(const WebSearchAdmission& web_search,
                                                       std::string_view response_id);

// The non-streamed Anthropic body with the web-search blocks first.
common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_with_web_search(
    std::string_view seed, std::string_view model, std::span<const events::Event> events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& sealed_reasoning_content,
    bool expose_reasoning_content, bool display_reasoning, const std::optional<WebSearchAdmission>& web_search);

// What the chat encoder holds: citations over its accumulated text and the
// usage counter.
class ChatWebSearch : public encode::ChatWebSearchAnnotator {
 public:
  explicit ChatWebSearch(WebSearchAdmission web_search) : web_search_(std::move(web_search)) {}

  // encode::ChatWebSearchAnnotator
  boost::json::array url_citations(std::string_view output_text) const override;
  void annotate_usage_details(boost::json::object& usage) const override;

 private:
  WebSearchAdmission web_search_;
};

// What the messages encoder holds: the prelude events and the request count
// written into "server_tool_use".
encode::MessagesDisclosure messages_web_search(const WebSearchAdmission& web_search, std::string_view seed);

}  // namespace web_search
