/*
 * Turns the text of an admission reply into an AudioAdmission through one static table of keys,
 * which also says which of them are required. Token ceilings have a reader of their own, since
 * each element is either null or a pair. The parsed result then goes through the served-text step
 * before the caller gets it.
 */
#include "route_audio/admission.h"

#include <utility>

#include "admission/served_text.h"
#include "jsonio/record.h"

namespace route_audio {
namespace {

// Adds one entry per element, nulls included, so that an index stays a rung's depth: [null, [100,
// 50]] leaves depth 0 without a ceiling and gives depth 1 the pair.
void read_ceilings(jsonio::Reader& r, AudioAdmission& out) {
  out.token_ceilings.clear();
  r.begin_array();
  while (r.next_element()) {
    if (r.peek() == jsonio::Kind::Null) {
      r.read_null();
      out.token_ceilings.emplace_back();
      continue;
    }
    r.begin_array("a pair of token ceilings");
    TokenCeiling pair{};
    std::size_t n = 0;
    while (r.next_element()) {
      // Tested before the write, as the pair has room for two numbers.
      if (n == pair.size()) r.fail("invalid length, expected a pair of token ceilings");
      pair[n++] = r.read_u64();
    }
    if (n != pair.size()) r.fail("invalid length, expected a pair of token ceilings");
    out.token_ceilings.push_back(pair);
  }
}

const jsonio::Record<AudioAdmission> kAudioAdmission(
    "AudioAdmission",
    admission::identity_then<AudioAdmission>({
        jsonio::required("billing_modes", &AudioAdmission::billing_modes),
        jsonio::optional("input_characters", &AudioAdmission::input_characters),
        jsonio::optional("response_format", &AudioAdmission::response_format),
        jsonio::optional("maximum_audio_milli", &AudioAdmission::maximum_audio_milli),
        jsonio::custom<AudioAdmission>("token_ceilings", false, read_ceilings),
        jsonio::required("maximum_total_attempts", &AudioAdmission::maximum_total_attempts),
        jsonio::required("maximum_same_deployment_attempts",
                         &AudioAdmission::maximum_same_deployment_attempts),
    }));

}  // namespace

jsonio::Result<AudioAdmission> read_audio_admission(std::string_view reply, jsonio::Claim* claim) {
  return admission::with_writable_served_text(kAudioAdmission.parse(reply, jsonio::ParseOptions{.claim = claim}));
}

}  // namespace route_audio
