/*
 * Answers in one short-circuited expression, so a null collector is never dereferenced and a
 * refused route never reaches the call that opens a slot.
 */
#include "capture/logprobs/route.h"

#include "capture/logprobs/refused.h"

namespace capture::logprobs {

bool route_wants_logprobs(collector::Collector* collector, std::string_view request_id,
                          const std::vector<waterfall::wire::DeploymentWire>& rungs) {
  return collector != nullptr && collector->configuration().capture_logprobs && route_may_inject(rungs) &&
         collector->wants_logprobs(request_id);
}

}  // namespace capture::logprobs
