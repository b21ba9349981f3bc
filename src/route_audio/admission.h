#pragma once
// The control plane's answer to an audio admission: the request's identity
// for the served headers, the ladder of rungs with one billing mode and one
// optional token ceiling per rung, what the ladder meters against, and the
// attempt caps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/one_body_identity.h"
#include "deployment_wire/deployment_wire.h"
#include "jsonio/reader.h"

namespace route_audio {

// [input tokens, output tokens] a rung's reported usage must stay within.
using TokenCeiling = std::array<std::uint64_t, 2>;

struct AudioAdmission : admission::OneBodyIdentity {
  std::vector<std::string> billing_modes;
  std::optional<std::uint64_t> input_characters;
  std::optional<std::string> response_format;
  std::optional<std::uint64_t> maximum_audio_milli;
  std::vector<std::optional<TokenCeiling>> token_ceilings;
  std::uint32_t maximum_total_attempts = 0;
  std::uint32_t maximum_same_deployment_attempts = 0;

  bool operator==(const AudioAdmission&) const = default;
};

// Reads the document from the admission reply's text, where a key given
// twice is still visible (a parsed value would have kept only one of them).
// Besides the record's own rules, every text that becomes a served header value (the
// identity texts and each rung's provider and deployment id) must be one a
// header can carry, so that a billed answer is never lost to a header the
// response cannot hold. The caller still checks that billing_modes and
// route have the same length. The rungs' payloads are charged to `claim`,
// if given.
jsonio::Result<AudioAdmission> read_audio_admission(std::string_view reply, jsonio::Claim* claim = nullptr);

}  // namespace route_audio
