#include "admission/output_guardrail/apply.h"

#include <functional>

#include "guardrails/output.h"
#include "runtime/blocking.h"
#include "server/app_state.h"

namespace admission {

boost::asio::awaitable<guardrails::plan::OutputResult> apply_output_guardrail(
    std::vector<events::Event> events, guardrails::plan::Clock::time_point deadline, const server::AppState& state,
    const Admission& admission, bool responses_shape, const guardrails::DisclosurePrelude& prelude_source) {
  namespace plan = guardrails::plan;
  const std::optional<plan::OutputPlan>& output_plan = admission.guardrail_output_plan;
  if (admission.output_guardrail == OutputGuardrailMode::off && !output_plan) co_return std::move(events);

  std::vector<events::Event> inspected = prelude_source.events(admission.web_search, responses_shape, admission.request_id,
                                                        admission.tool_search_rounds);
  const std::size_t prelude = inspected.size();
  std::string fingerprint;
  if (prelude > 0) fingerprint = guardrails::output_argument(admission.request_id, inspected);
  inspected.insert(inspected.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));

  plan::OutputResult result = common::unexpected(plan::error_failure());
  if (output_plan) {
    // Regex scans of up to a whole output stay off the I/O threads, and off
    // the pool other requests' short jobs run on: how long a scan takes is
    // the provider's output and the rules' doing (each pattern's search is
    // bounded by its own CPU allowance), so scans have threads of their
    // own, at the loops' priority, so that a check's timeout is met on a
    // busy machine. A scan past its estimate leaves its share, so that the
    // scans queued behind it start, and a short answer's scan waits only
    // behind other short ones.
    const server::DetectorMap& detectors = *state.detectors;
    std::function<void(const std::function<void()>&)> scan = [&](const std::function<void()>& leave) {
      result = plan::run_local_chain(*output_plan, std::move(inspected), deadline, detectors, leave);
    };
    co_await runtime::run_scan(guardrails::scanned_bytes(inspected), std::move(scan));
  } else {
    result = co_await guardrails::enforce_collected_output(std::move(inspected), *state.bridge, admission.request_id,
                                                           deadline);
  }
  if (!result || prelude == 0) co_return result;

  std::vector<events::Event>& delivered = *result;
  if (delivered.size() < prelude) co_return common::unexpected(plan::block_failure());
  std::vector<events::Event> head(delivered.begin(), delivered.begin() + static_cast<std::ptrdiff_t>(prelude));
  if (guardrails::output_argument(admission.request_id, head) != fingerprint) {
    co_return common::unexpected(plan::block_failure());
  }
  delivered.erase(delivered.begin(), delivered.begin() + static_cast<std::ptrdiff_t>(prelude));
  co_return result;
}

}  // namespace admission
