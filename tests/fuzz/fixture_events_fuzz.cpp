// The fixture event parser over any text, and the simplified form of what
// it accepts.
#include <cstdint>

#include "events/simplified.h"
#include "fixtures/events.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto events = fixtures::parse_fixture_events(fuzz::bytes(data, size));
  if (!events) return 0;
  for (const auto& event : *events) (void)events::simplified_event(event);
  return 0;
}
