#pragma once
// The admission documents of the image and embedding routes: the request's
// identity for the served headers, the ladder of rungs, how many items the
// provider's reply must hold, and the attempt caps. The two documents differ
// only in the name of that count.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admission/one_body_identity.h"
#include "deployment_wire/deployment_wire.h"
#include "jsonio/reader.h"

namespace one_body_route {

struct OneBodyAdmission : admission::OneBodyIdentity {
  // "image_count" or "input_count": the items the provider's reply must hold.
  std::uint64_t item_count = 0;
  std::uint32_t maximum_total_attempts = 0;
  std::uint32_t maximum_same_deployment_attempts = 0;
};

// Read from the admit reply's text, where a key given twice is still
// visible. Only an object reads; all nine keys are required, unknown keys
// skipped. Every text that becomes a served header value must be one a
// header can carry, so that a billed answer is never lost to a header the
// response cannot hold. The rungs' payloads are charged to `claim`, if given.
jsonio::Result<OneBodyAdmission> read_images_admission(std::string_view reply, jsonio::Claim* claim = nullptr);
jsonio::Result<OneBodyAdmission> read_embeddings_admission(std::string_view reply, jsonio::Claim* claim = nullptr);

}  // namespace one_body_route
