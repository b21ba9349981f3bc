// The deployment rung reader over any text, and the route reader over any
// document that parses.
#include <cstdint>

#include "deployment_wire/deployment_wire.h"
#include "fuzz_input.h"
#include "jsonio/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  auto rung = deployment_wire::read_buffered_rung(text);
  if (rung) (void)rung->copy();
  if (auto value = jsonio::parse(text)) {
    (void)deployment_wire::read_buffered_rung(*value);
    (void)deployment_wire::read_route(*value);
  }
  return 0;
}
