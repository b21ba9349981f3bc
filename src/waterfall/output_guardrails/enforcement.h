#pragma once
// The gateway's output guardrail as the ladder's inspection reaches it, and
// the ladder's disclosure events as the guardrail asks for them, so that both
// sides build the same prelude in one place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guardrails/enforce/output_guardrail.h"
#include "web_search/admission.h"
#include "waterfall/output_guardrails/inspect.h"

namespace waterfall::output_guardrails {

// The control-plane verdict on collected output, bounded by the request's
// deadline.
class GuardrailEnforcement final : public OutputEnforcement {
 public:
  explicit GuardrailEnforcement(guardrails::plan::Clock::time_point deadline) : deadline_(deadline) {}

  // OutputEnforcement
  boost::asio::awaitable<common::Expected<std::vector<events::Event>, errors::Failure>> enforce_collected_output(
      bridge::Bridge& bridge, std::string_view request_id, std::vector<events::Event> events) override;
  std::string output_argument(std::string_view request_id, const std::vector<events::Event>& events) override;

 private:
  guardrails::plan::Clock::time_point deadline_;
};

// The disclosure events of `OutputGuardrailContext`.
class LadderDisclosure final : public guardrails::DisclosurePrelude {
 public:
  // guardrails::DisclosurePrelude
  std::vector<events::Event> events(const std::optional<web_search::WebSearchAdmission>& web_search,
                                    bool responses_shape, const std::string& request_id,
                                    const std::vector<tool_search::ToolSearchRound>& rounds) const override;
};

}  // namespace waterfall::output_guardrails
