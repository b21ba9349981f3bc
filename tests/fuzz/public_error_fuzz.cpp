// The public error reader over any text. What it accepts, written as the
// error payload, reads back as the same error, and the client's body
// carries its message and code.
#include <cstdint>

#include "errors/public_error.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = errors::parse_public_error(fuzz::bytes(data, size));
  if (!parsed) return 0;
  auto again = errors::parse_public_error(errors::error_payload(*parsed));
  fuzz::require(again.has_value() && *again == *parsed, "an accepted public error reads back from its payload");
  // A body without these members throws, which is a finding as well.
  const boost::json::value body = parsed->json_body();
  const boost::json::object& error = body.at("error").as_object();
  fuzz::require(error.at("message") == boost::json::value(parsed->message) &&
                    error.at("code") == boost::json::value(parsed->code),
                "the client's body carries the error's message and code");
  return 0;
}
