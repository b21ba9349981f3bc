#include "events/tool_arguments.h"

#include "jsonio/reader.h"

namespace events::tool_arguments {

common::Expected<common::Ok, std::string> require_json_object_text(std::string_view text) {
  // Validated without building the value: only the verdict is kept.
  auto kind = jsonio::validate(text);
  if (!kind) return common::unexpected("streamed tool arguments are not valid JSON: " + kind.error().text());
  if (*kind != jsonio::Kind::Object) {
    return common::unexpected(std::string("streamed tool arguments must decode to an object"));
  }
  return common::Ok{};
}

}  // namespace events::tool_arguments
