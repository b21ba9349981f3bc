/*
 * Reads the admit reply of either route into a OneBodyAdmission. One field table serves both:
 * admission_record builds it once per name of the item count, and each public reader picks its own
 * record. Both then go through read_checked, so parsing and the served-text check stay the same
 * for the two routes.
 */
#include "one_body_route/admission.h"

#include <optional>
#include <utility>

#include "admission/served_text.h"
#include "jsonio/record.h"

namespace one_body_route {
namespace {

using jsonio::required;

constexpr jsonio::RecordRules kObjectOnly{false, true};

// The two documents differ only in the name of the item count.
jsonio::Record<OneBodyAdmission> admission_record(std::string_view name, std::string_view count_key) {
  return jsonio::Record<OneBodyAdmission>(
      name,
      admission::identity_then<OneBodyAdmission>({
          required(count_key, &OneBodyAdmission::item_count),
          required("maximum_total_attempts", &OneBodyAdmission::maximum_total_attempts),
          required("maximum_same_deployment_attempts", &OneBodyAdmission::maximum_same_deployment_attempts),
      }),
      kObjectOnly);
}

// Both records are built during static initialization, so a static initializer in another source
// file must not call the readers.
const jsonio::Record<OneBodyAdmission> kImagesAdmission = admission_record("ImagesAdmission", "image_count");
const jsonio::Record<OneBodyAdmission> kEmbeddingsAdmission =
    admission_record("EmbeddingsAdmission", "input_count");

jsonio::Result<OneBodyAdmission> read_checked(const jsonio::Record<OneBodyAdmission>& record,
                                              std::string_view reply, jsonio::Claim* claim) {
  // The text check works on the parse result, so it comes second; a null claim is passed on as it
  // is.
  return admission::with_writable_served_text(record.parse(reply, jsonio::ParseOptions{.claim = claim}));
}

}  // namespace

jsonio::Result<OneBodyAdmission> read_images_admission(std::string_view reply, jsonio::Claim* claim) {
  return read_checked(kImagesAdmission, reply, claim);
}

jsonio::Result<OneBodyAdmission> read_embeddings_admission(std::string_view reply, jsonio::Claim* claim) {
  return read_checked(kEmbeddingsAdmission, reply, claim);
}

}  // namespace one_body_route
