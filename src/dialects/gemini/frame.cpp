/*
 * Maps two parts of a Gemini frame, the block reason and the finish reason, without keeping any
 * state; the event chosen for a finish reason is returned to the caller, not emitted.
 */
#include "dialects/gemini/frame.h"

#include "stream_errors/classify.h"

namespace dialects::gemini {

std::optional<std::string> gemini_block_reason(const boost::json::object& frame) {
  const boost::json::value* feedback = frame.if_contains("promptFeedback");
  if (feedback == nullptr || !feedback->is_object()) return std::nullopt;
  const boost::json::value* reason = feedback->get_object().if_contains("blockReason");
  if (reason == nullptr || !reason->is_string()) return std::nullopt;
  return std::string(reason->get_string());
}

events::Event finish_terminal(std::string_view reason) {
  using E = events::Event;
  if (reason == "STOP" || reason == "FINISH_REASON_UNSPECIFIED") return E::Completed{};
  if (reason == "MAX_TOKENS") return E::Incomplete{};
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" ||
      reason == "PROHIBITED_CONTENT" || reason == "SPII" || reason == "IMAGE_SAFETY") {
    return E::Failed{errors::Failure::refusal(stream_errors::refusal_reason(reason, std::nullopt))};
  }
  // Any reason not listed above, such as "OTHER" or one the API adds later, ends as a provider
  // failure and not as a completion.
  return E::Failed{errors::Failure::make(errors::FailureClass::provider_internal,
                                         "provider ended the stream unexpectedly")};
}

}  // namespace dialects::gemini
