/*
 * Reads an images or embeddings admission document into a OneBodyAdmission. One record builder
 * serves both, and read_checked parses with the chosen record before testing the texts meant for
 * served headers. A document that parses but holds an unwritable text is thus refused at reading,
 * before a caller can act on it.
 */
#include "route_images/admission.h"

#include <optional>
#include <utility>

#include "jsonio/record.h"
#include "text/ascii.h"

namespace route_images {
namespace {

using jsonio::required;

constexpr jsonio::RecordRules kObjectOnly{false, true};

// The two documents differ only in the name of the item count.
jsonio::Record<OneBodyAdmission> admission_record(std::string_view name, std::string_view count_key) {
  // Each entry ties a document key to the field it fills. Both counts land in item_count, so code
  // after the reader need not know which document it came from.
  return jsonio::Record<OneBodyAdmission>(
      name,
      {
          required("request_id", &OneBodyAdmission::request_id),
          required("alias", &OneBodyAdmission::alias),
          required("alias_revision_id", &OneBodyAdmission::alias_revision_id),
          required("exact_model_id", &OneBodyAdmission::exact_model_id),
          required("route_reason", &OneBodyAdmission::route_reason),
          required("route", &OneBodyAdmission::route),
          required(count_key, &OneBodyAdmission::item_count),
          required("maximum_total_attempts", &OneBodyAdmission::maximum_total_attempts),
          required("maximum_same_deployment_attempts", &OneBodyAdmission::maximum_same_deployment_attempts),
      },
      kObjectOnly);
}

const jsonio::Record<OneBodyAdmission> kImagesAdmission = admission_record("ImagesAdmission", "image_count");
const jsonio::Record<OneBodyAdmission> kEmbeddingsAdmission =
    admission_record("EmbeddingsAdmission", "input_count");

// The first served-header text that a header value cannot carry.
std::optional<std::string> unwritable_header_text(const OneBodyAdmission& a) {
  // Pointers to the admission's own strings, so nothing is copied for the check; the key beside
  // each one is what the error will name.
  const std::pair<std::string_view, const std::string*> identity[] = {
      {"request_id", &a.request_id},
      {"alias", &a.alias},
      {"alias_revision_id", &a.alias_revision_id},
      {"exact_model_id", &a.exact_model_id},
      {"route_reason", &a.route_reason},
  };
  for (const auto& [key, value] : identity) {
    if (!text::valid_header_value(*value)) return std::string(key);
  }
  // The whole route is checked, not just its first rung, so a bad text on a later rung also
  // refuses the document. The name returned does not say which rung it was.
  for (const auto& rung : a.route) {
    if (!text::valid_header_value(rung.provider)) return std::string("route.provider");
    if (!text::valid_header_value(rung.deployment_id)) return std::string("route.deployment_id");
  }
  return std::nullopt;
}

jsonio::Result<OneBodyAdmission> read_checked(const jsonio::Record<OneBodyAdmission>& record,
                                              std::string_view reply) {
  auto read = record.parse(reply);
  if (!read) return read;
  // Runs only on a parsed document. The error names the field and leaves out its value: a bad
  // alias gives "field `alias` is not a valid header value".
  if (auto key = unwritable_header_text(*read)) {
    return common::unexpected(jsonio::Error{"field `" + *key + "` is not a valid header value", 0, 0});
  }
  return read;
}

}  // namespace

jsonio::Result<OneBodyAdmission> read_images_admission(std::string_view reply) {
  return read_checked(kImagesAdmission, reply);
}

jsonio::Result<OneBodyAdmission> read_embeddings_admission(std::string_view reply) {
  return read_checked(kEmbeddingsAdmission, reply);
}

}  // namespace route_images
