// The admission document readers (chat/messages/Responses, audio,
// decisions) over any text that parses, and the audio reader over any text.
#include <cstdint>

#include "admission/admission.h"
#include "fuzz_input.h"
#include "jsonio/reader.h"
#include "route_audio/admission.h"
#include "route_decisions/admission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  (void)route_audio::read_audio_admission(text);
  if (auto value = jsonio::parse(text)) {
    (void)admission::read_admission(*value);
    (void)route_decisions::read_decisions_admission(*value);
  }
  return 0;
}
