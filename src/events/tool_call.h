#pragma once
// A finished, validated tool call, as the completion events carry it.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "events/output_item.h"

namespace events {

struct CompletedToolCall {
  std::string id;         // 1 to 65,536 characters
  std::string name;       // 1 to 256 characters
  // The whole argument text as streamed: one JSON object for a function tool
  // (validated, kept as text; consumers parse it again), free text for a
  // custom tool. At most 4,000,000 characters.
  std::string arguments;
  // The tool's namespace ("namespace" on the wire), 1 to 256 characters.
  std::optional<std::string> tool_namespace;
  std::optional<std::string> item_id;
  std::optional<boost::json::value> caller;
  bool custom = false;
  std::optional<ProviderOutputItemStatus> status;

  bool operator==(const CompletedToolCall&) const = default;
};

}  // namespace events
