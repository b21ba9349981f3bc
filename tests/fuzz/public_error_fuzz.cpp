// The public error reader over any text; what it accepts can be written as
// an error body that reads back as JSON.
#include <cstdint>

#include "errors/public_error.h"
#include "fuzz_input.h"
#include "jsonio/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = errors::parse_public_error(fuzz::bytes(data, size));
  if (!parsed) return 0;
  fuzz::require(jsonio::parse(errors::error_payload(*parsed)).has_value(),
                "an accepted public error writes a JSON body");
  return 0;
}
