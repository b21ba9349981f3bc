#pragma once
// Reports the calls of a provider-native tool under the client's own tool:
// the rung maps each native tool name to the name, namespace and custom flag
// the client declared. A call translated to a custom tool streams no argument
// deltas; its input text is sent whole right before its completion.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/expected.h"
#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"
#include "events/event.h"

namespace codex_native_inversion {

using Translations = std::unordered_map<std::string, deployment_wire::NativeToolTranslation>;

inline constexpr std::string_view kCustomInputMessage =
    "translated custom tool requires an object with a string input";

class NativeToolInverter {
 public:
  void set_translations(Translations translations) { translations_ = std::move(translations); }
  const Translations& translations() const { return translations_; }

  // The events to send on in place of `event` (often just the event, none
  // when it is held back), or the failure of a custom call whose completed
  // arguments carry no text input.
  common::Expected<std::vector<events::Event>, errors::Failure> invert(events::Event event);

 private:
  Translations translations_;
  // Calls translated to a custom tool whose argument deltas are held back.
  std::set<std::uint32_t> custom_calls_;
};

// The failure above: malformed_response, neither retryable nor fail-over
// eligible.
errors::Failure custom_input_failure();

}  // namespace codex_native_inversion
