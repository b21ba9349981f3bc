/*
 * Decides how a rung is billed and turns reported or admitted amounts into usage meters. For token
 * billing, the counts are first extracted by token_usage and can then be held against the rung's
 * ceiling by within_ceilings; both report failure as a malformed reply. Character billing needs
 * nothing from the provider, only the admitted count.
 */
#include "route_audio/metering.h"

#include <limits>
#include <string>

namespace route_audio {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key) {
  const boost::json::value* v = usage.if_contains(key);
  if (v == nullptr) return std::nullopt;
  // Both integer kinds are accepted, but only from 0 to 2^63 - 1. Thus 12 counts, while -1, 12.0
  // and "12" are treated as missing.
  if (v->is_uint64() && v->get_uint64() < (std::uint64_t{1} << 63)) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::string with_label(std::string_view label, std::string_view rest) {
  return std::string(label) + std::string(rest);
}

}  // namespace

RungBilling rung_billing(const AudioAdmission& admission, std::size_t depth) {
  RungBilling b;
  // Short lists are tolerated: a depth past the end means no token billing, and likewise no
  // ceiling.
  b.tokens = depth < admission.billing_modes.size() && admission.billing_modes[depth] == "tokens";
  if (depth < admission.token_ceilings.size()) b.ceiling = admission.token_ceilings[depth];
  return b;
}

Metered token_usage(const boost::json::object& usage, std::string_view label) {
  std::optional<std::uint64_t> input = token_count(usage, "input_tokens");
  std::optional<std::uint64_t> output = token_count(usage, "output_tokens");
  // A count of 0 is present and passes; one missing count refuses the whole usage.
  if (!input || !output) {
    return common::unexpected(malformed(with_label(label, " usage omitted its token counts")));
  }
  events::Usage meter;
  meter.input_tokens = input;
  meter.output_tokens = output;
  return meter;
}

Metered within_ceilings(const std::optional<TokenCeiling>& ceiling, events::Usage meter,
                        std::string_view label) {
  if (ceiling) {
    // The ceiling is inclusive and each side stands alone: under {100, 50}, usage of 100 and 50
    // passes, 101 and 0 does not.
    bool over = (meter.input_tokens && *meter.input_tokens > (*ceiling)[0]) ||
                (meter.output_tokens && *meter.output_tokens > (*ceiling)[1]);
    if (over) {
      return common::unexpected(
          malformed(with_label(label, " usage exceeds the reserved token ceiling")));
    }
  }
  return meter;
}

events::Usage characters_meter(std::optional<std::uint64_t> input_characters) {
  std::uint64_t chars = input_characters.value_or(0);
  events::Usage meter;
  // Billed in thousandths, so 12 characters give 12000. A count above kMax / 1000 is pinned to
  // kMax, as the product would wrap round to a small number.
  meter.billed_units =
      events::BilledUnits{"character", "", chars > kMax / 1000 ? kMax : chars * 1000};
  return meter;
}

}  // namespace route_audio
