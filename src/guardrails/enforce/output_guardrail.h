#pragma once
// The buffered output guardrail: a collected output is judged whole by the
// control plane's `enforce_output` before any of it reaches the client, and
// the disclosure prelude the guardrail is shown. The admission chooses between
// this and its local plan (admission/output_guardrail/).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/event.h"
#include "guardrails/plan/chain.h"

namespace bridge {
class Bridge;
}
namespace web_search {
struct WebSearchAdmission;
}
namespace tool_search {
struct ToolSearchRound;
}

namespace guardrails {

// What the guardrail needs of the attempt ladder: the disclosure events of
// gateway-run web search and tool search that the client is shown ahead of
// the model output, built for these four inputs the way the ladder's own
// output guardrail context builds them.
class DisclosurePrelude {
 public:
  virtual ~DisclosurePrelude() = default;
  virtual std::vector<events::Event> events(const std::optional<web_search::WebSearchAdmission>& web_search,
                                            bool responses_shape, const std::string& request_id,
                                            const std::vector<tool_search::ToolSearchRound>& rounds) const = 0;
};

// The control-plane way on its own; the call is bounded by `deadline`.
boost::asio::awaitable<plan::OutputResult> enforce_collected_output(std::vector<events::Event> events,
                                                                   bridge::Bridge& bridge, std::string request_id,
                                                                   plan::Clock::time_point deadline);

}  // namespace guardrails
