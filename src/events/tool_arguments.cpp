#include "events/tool_arguments.h"

#include "jsonio/reader.h"

namespace events::tool_arguments {

common::Expected<common::Ok, std::string> require_json_object_text(std::string_view text) {
  jsonio::Kind kind = jsonio::Kind::End;
  try {
    // Validated without building the value: only the verdict is kept.
    jsonio::Reader reader(text);
    kind = reader.peek();
    reader.skip();
    reader.expect_end();
  } catch (jsonio::ReadFailure& failure) {
    return common::unexpected("streamed tool arguments are not valid JSON: " + failure.error.text());
  }
  if (kind != jsonio::Kind::Object) {
    return common::unexpected(std::string("streamed tool arguments must decode to an object"));
  }
  return common::Ok{};
}

}  // namespace events::tool_arguments
