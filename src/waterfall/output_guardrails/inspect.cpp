/*
 * Decides whether output may go to the client by showing the enforcement the disclosure events
 * followed by the model's events. The list is built at once, then judged in a coroutine that owns
 * it. The decided list is compared with the submitted one through their argument texts, and a
 * difference blocks the request instead of serving the altered list.
 */
#include "waterfall/output_guardrails/inspect.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tool_presentation/tool_search.h"
#include "web_search/presentation.h"

namespace waterfall::output_guardrails {

std::vector<events::Event> OutputGuardrailContext::events() const {
  std::vector<events::Event> out;
  if (web_search != nullptr) out = web_search::web_search_prelude_events(*web_search, request_id);
  // The rounds pointer is dereferenced unchecked, so it must be set even when there are no rounds;
  // only web_search may be null.
  std::span<const tool_search::ToolSearchRound> list(*rounds);
  std::vector<events::Event> disclosed = responses_shape ? tool_presentation::responses_prelude_events(list, request_id)
                                                         : tool_presentation::messages_prelude_events(list, request_id);
  for (auto& e : disclosed) out.push_back(std::move(e));
  return out;
}

errors::Failure blocked_failure() {
  return errors::Failure::make(errors::FailureClass::guardrail, "The request was blocked by a gateway guardrail.");
}

namespace {

// Gives the plain function below an awaitable to return when there is no list to judge.
boost::asio::awaitable<std::optional<errors::Failure>> nothing_to_inspect() { co_return std::nullopt; }

// Takes by value what it keeps across its waits; the bridge and the
// enforcement are services that outlive every request.
boost::asio::awaitable<std::optional<errors::Failure>> decide(bridge::Bridge& bridge, std::string request_id,
                                                              std::vector<events::Event> inspected,
                                                              OutputEnforcement& enforcement) {
  // Passed as a copy, since the original is needed for the comparison below.
  auto decided = co_await enforcement.enforce_collected_output(bridge, request_id, inspected);
  // A failure to decide is returned as it is, so the output is not served without a verdict.
  if (!decided) co_return decided.error();
  // Both texts use the same request id, so only the events can make them differ. A redaction of a
  // single event is enough to block.
  if (enforcement.output_argument(request_id, *decided) == enforcement.output_argument(request_id, inspected)) {
    co_return std::nullopt;
  }
  co_return blocked_failure();
}

}  // namespace

// Not a coroutine: the arguments are read before this returns, so the
// awaitable may outlive a caller's temporaries.
boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
    const AttemptContext& context, const std::vector<tool_search::ToolSearchRound>& rounds,
    const std::vector<events::Event>& events, OutputEnforcement& enforcement) {
  // Without an output shape no disclosure can be built, and the enforcement is not asked.
  if (!context.output_shape) return nothing_to_inspect();
  OutputGuardrailContext disclosure{context.web_search, *context.output_shape, context.request_id, &rounds};
  // Built into an owned list here, because the context holds pointers to the caller's rounds and
  // web-search admission.
  std::vector<events::Event> inspected = disclosure.events();
  inspected.insert(inspected.end(), events.begin(), events.end());
  // Empty only when neither disclosure nor output exists; a disclosure alone is still judged.
  if (inspected.empty()) return nothing_to_inspect();
  return decide(*context.bridge, context.request_id, std::move(inspected), enforcement);
}

}  // namespace waterfall::output_guardrails
