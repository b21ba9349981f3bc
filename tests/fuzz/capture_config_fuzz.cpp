// The capture configuration readers (collector, spill store, local store)
// over any text, with the collector's bound checks on what they accept.
#include <cstdint>

#include "capture/collector/configuration.h"
#include "capture/sqlite/config.h"
#include "capture/spill/config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  if (auto collector = capture::collector::parse_configuration(text)) {
    (void)capture::collector::check_bounds(*collector);
  }
  (void)capture::spill::parse_configuration(text);
  (void)capture::sqlite::parse_configuration(text);
  return 0;
}
