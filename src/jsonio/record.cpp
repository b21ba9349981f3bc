/*
 * Words the refusal of an undeclared record key.
 */
#include "jsonio/record.h"

#include "text/wire_token.h"

namespace jsonio {

// Copies `key`, so the message may outlive its buffer.
std::string unknown_field(std::string_view key) {
  if (!text::is_wire_token(key)) return "unknown field";
  return "unknown field `" + std::string(key) + "`";
}

}  // namespace jsonio
