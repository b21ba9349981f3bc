/*
 * Joins the ladder's inspection to the guardrail code by forwarding in both directions. One class
 * passes collected output and the request's deadline to the guardrail; the other lets the
 * guardrail obtain the same disclosure events that the inspection puts before the output.
 */
#include "waterfall/output_guardrails/enforcement.h"

#include "guardrails/output.h"

namespace waterfall::output_guardrails {

boost::asio::awaitable<common::Expected<std::vector<events::Event>, errors::Failure>>
GuardrailEnforcement::enforce_collected_output(bridge::Bridge& bridge, std::string_view request_id,
                                               std::vector<events::Event> events) {
  // The id is read when the awaitable first runs, so the viewed text must live until then.
  co_return co_await guardrails::enforce_collected_output(std::move(events), bridge, std::string(request_id),
                                                          deadline_);
}

std::string GuardrailEnforcement::output_argument(std::string_view request_id,
                                                  const std::vector<events::Event>& events) {
  return guardrails::output_argument(request_id, events);
}

std::vector<events::Event> LadderDisclosure::events(const std::optional<web_search::WebSearchAdmission>& web_search,
                                                    bool responses_shape, const std::string& request_id,
                                                    const std::vector<tool_search::ToolSearchRound>& rounds) const {
  OutputGuardrailContext context;
  // An empty optional becomes null, which leaves out the web-search events. The context only
  // borrows the arguments, and its events are built before this returns.
  context.web_search = web_search ? &*web_search : nullptr;
  context.responses_shape = responses_shape;
  context.request_id = request_id;
  context.rounds = &rounds;
  return context.events();
}

}  // namespace waterfall::output_guardrails
