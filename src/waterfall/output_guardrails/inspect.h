#pragma once
// The output guardrail's view of what a client is about to receive from an
// attempt that did not commit: the disclosure events the gateway adds in
// front of the model's output, then the output itself. Any change the
// guardrail would make blocks the request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/event.h"
#include "tool_search/records.h"
#include "waterfall/records.h"

namespace waterfall::output_guardrails {

// What the inspection needs of the output-guardrail enforcement.
class OutputEnforcement {
 public:
  virtual ~OutputEnforcement() = default;
  // The control plane's decision on the list: unchanged, redacted or
  // replaced, or the failure to answer.
  virtual boost::asio::awaitable<common::Expected<std::vector<events::Event>, errors::Failure>>
  enforce_collected_output(bridge::Bridge& bridge, std::string_view request_id,
                           std::vector<events::Event> events) = 0;
  // The argument text the enforcement sends for a list; equal lists give
  // equal texts.
  virtual std::string output_argument(std::string_view request_id, const std::vector<events::Event>& events) = 0;
};

struct OutputGuardrailContext {
  const web_search::WebSearchAdmission* web_search = nullptr;
  bool responses_shape = false;
  std::string_view request_id;
  const std::vector<tool_search::ToolSearchRound>* rounds = nullptr;

  // Web-search disclosure first, then the tool-search rounds in the client's
  // shape.
  std::vector<events::Event> events() const;
};

// "The request was blocked by a gateway guardrail."
errors::Failure blocked_failure();

// None when the output may be served.
boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
    const AttemptContext& context, const std::vector<tool_search::ToolSearchRound>& rounds,
    const std::vector<events::Event>& events, OutputEnforcement& enforcement);

// The inspection as the ladder reaches it.
class OutputInspector {
 public:
  virtual ~OutputInspector() = default;
  // None when the output may be served unchanged.
  virtual boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
      const AttemptContext& context, const std::vector<tool_search::ToolSearchRound>& rounds,
      const std::vector<events::Event>& events) = 0;
};

// The inspector over an output-guardrail enforcement.
class EnforcedInspector final : public OutputInspector {
 public:
  explicit EnforcedInspector(OutputEnforcement& enforcement) : enforcement_(enforcement) {}

  // OutputInspector
  boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
      const AttemptContext& context, const std::vector<tool_search::ToolSearchRound>& rounds,
      const std::vector<events::Event>& events) override {
    return output_guardrails::inspect_outward(context, rounds, events, enforcement_);
  }

 private:
  OutputEnforcement& enforcement_;
};

}  // namespace waterfall::output_guardrails
