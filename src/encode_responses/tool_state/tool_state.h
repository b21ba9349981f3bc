#pragma once
// A tool-call output item of the Responses stream encoder.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "events/output_item.h"
#include "jsonio/compact_json.h"

namespace encode_responses::tool_state {

struct ToolState {
  std::string call_id;
  std::string name;
  std::string arguments;  // the raw text streamed so far
  std::optional<std::string> item_id;  // none for a call announced without one
  std::optional<std::string> tool_namespace;
  std::optional<boost::json::value> caller;
  std::uint64_t output_index = 0;
  bool done = false;
  bool custom = false;  // custom_tool_call rather than function_call
  std::optional<events::ProviderOutputItemStatus> status;

  // With `lent`, the arguments and the caller are lent, not copied.
  boost::json::object item(events::ProviderOutputItemStatus default_status, jsonio::Lent* lent = nullptr) const;
};

}  // namespace encode_responses::tool_state
