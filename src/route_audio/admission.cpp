#include "route_audio/admission.h"

#include <utility>

#include "jsonio/record.h"
#include "text/ascii.h"

namespace route_audio {
namespace {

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
      if (n == pair.size()) r.fail("invalid length, expected a pair of token ceilings");
      pair[n++] = r.read_u64();
    }
    if (n != pair.size()) r.fail("invalid length, expected a pair of token ceilings");
    out.token_ceilings.push_back(pair);
  }
}

const jsonio::Record<AudioAdmission> kAudioAdmission(
    "AudioAdmission",
    {
        jsonio::required("request_id", &AudioAdmission::request_id),
        jsonio::required("alias", &AudioAdmission::alias),
        jsonio::required("alias_revision_id", &AudioAdmission::alias_revision_id),
        jsonio::required("exact_model_id", &AudioAdmission::exact_model_id),
        jsonio::required("route_reason", &AudioAdmission::route_reason),
        jsonio::required("route", &AudioAdmission::route),
        jsonio::required("billing_modes", &AudioAdmission::billing_modes),
        jsonio::optional("input_characters", &AudioAdmission::input_characters),
        jsonio::optional("response_format", &AudioAdmission::response_format),
        jsonio::optional("maximum_audio_milli", &AudioAdmission::maximum_audio_milli),
        jsonio::custom<AudioAdmission>("token_ceilings", false, read_ceilings),
        jsonio::required("maximum_total_attempts", &AudioAdmission::maximum_total_attempts),
        jsonio::required("maximum_same_deployment_attempts",
                         &AudioAdmission::maximum_same_deployment_attempts),
    });

// The first served-header text that a header value cannot carry.
std::optional<std::string> unwritable_header_text(const AudioAdmission& a) {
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
  for (const auto& rung : a.route) {
    if (!text::valid_header_value(rung.provider)) return std::string("route.provider");
    if (!text::valid_header_value(rung.deployment_id)) return std::string("route.deployment_id");
  }
  return std::nullopt;
}

}  // namespace

jsonio::Result<AudioAdmission> read_audio_admission(std::string_view reply) {
  auto read = kAudioAdmission.parse(reply);
  if (!read) return read;
  if (auto key = unwritable_header_text(*read)) {
    return common::unexpected(
        jsonio::Error{"field `" + *key + "` is not a valid header value", 0, 0});
  }
  return read;
}

}  // namespace route_audio
