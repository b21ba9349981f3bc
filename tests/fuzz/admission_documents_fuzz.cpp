// The admission document readers (chat/messages/Responses, audio,
// decisions) over any text. Where a reader reads both the text and its
// parsed value, the two readings agree; what the audio reader accepts,
// written out again, reads as the same record.
#include <cstdint>

#include "admission/admission.h"
#include "fuzz_input.h"
#include "jsonio/reader.h"
#include "route_audio/admission.h"
#include "route_decisions/admission.h"
#include "text_and_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  const auto value = jsonio::parse(text);

  fuzz::require_readings_agree(
      text, value, [](std::string_view t) { return admission::read_admission_text(t); },
      [](const boost::json::value& v) { return admission::read_admission(v); },
      "the admission's text and value readings agree");
  fuzz::require_readings_agree(
      text, value, [](std::string_view t) { return route_decisions::read_decisions_admission_text(t); },
      [](const boost::json::value& v) { return route_decisions::read_decisions_admission(v); },
      "the decision admission's text and value readings agree");
  if (auto audio = route_audio::read_audio_admission(text)) {
    fuzz::require_tree_unless_out_of_range(value, "an accepted audio admission is JSON");
    if (!value) return 0;
    const auto again = route_audio::read_audio_admission(boost::json::serialize(*value));
    fuzz::require(again.has_value() && *again == *audio, "a rewritten audio admission reads the same");
  }
  return 0;
}
