#include "settlement/admitted.h"

#include "jsonio/reader.h"

namespace settlement {

std::optional<std::string> admitted_request_id(std::string_view reply) {
  std::optional<std::string> request_id;
  try {
    jsonio::Reader r(reply);
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
      if (key == "escalate") return std::nullopt;
      if (key == "request_id" && r.peek() == jsonio::Kind::String) {
        request_id = r.read_string();
      } else {
        if (key == "request_id") request_id.reset();
        r.skip();
      }
    }
    r.expect_end();
  } catch (const jsonio::ReadFailure&) {
    return std::nullopt;
  }
  if (request_id && request_id->empty()) return std::nullopt;
  return request_id;
}

}  // namespace settlement
