// The server configuration reader over any text.
#include <cstdint>

#include "fuzz_input.h"
#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)server::read_serve_config(fuzz::bytes(data, size));
  return 0;
}
