#include "guardrails/enforce/output_guardrail.h"

#include "bridge/bridge.h"
#include "bridge/bounded_call.h"
#include "guardrails/output.h"

namespace guardrails {

namespace {

bool any_of_kind(const std::vector<events::Event>& events, events::EventKind kind) {
  for (const events::Event& e : events) {
    if (e.kind() == kind) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<plan::OutputResult> enforce_collected_output(std::vector<events::Event> events,
                                                                   bridge::Bridge& bridge, std::string request_id,
                                                                   plan::Clock::time_point deadline) {
  if (any_of_kind(events, events::EventKind::image)) co_return common::unexpected(plan::error_failure());
  auto reply = co_await bridge::call_before(bridge, "enforce_output", output_argument(request_id, events), deadline);
  if (!reply || !*reply) co_return common::unexpected(plan::error_failure());
  auto decision = parse_output_decision(**reply);
  if (!decision) co_return common::unexpected(plan::error_failure());
  const std::string& action = decision->action;
  if (action == "allow") co_return std::move(events);
  if (action == "block" || action == "error") co_return common::unexpected(decision_failure(*decision));
  if (action != "modify") co_return common::unexpected(plan::error_failure());
  if (any_of_kind(events, events::EventKind::tool_call_completed)) co_return common::unexpected(plan::block_failure());
  if (!decision->replacement_text) co_return common::unexpected(closed_failure());
  co_return apply_text_replacement(events, *decision->replacement_text);
}

}  // namespace guardrails
