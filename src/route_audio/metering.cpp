#include "route_audio/metering.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace route_audio {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key) {
  const boost::json::value* v = usage.if_contains(key);
  if (v == nullptr) return std::nullopt;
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
  b.tokens = depth < admission.billing_modes.size() && admission.billing_modes[depth] == "tokens";
  if (depth < admission.token_ceilings.size()) b.ceiling = admission.token_ceilings[depth];
  return b;
}

Metered token_usage(const boost::json::object& usage, std::string_view label) {
  std::optional<std::uint64_t> input = token_count(usage, "input_tokens");
  std::optional<std::uint64_t> output = token_count(usage, "output_tokens");
  if (!input || !output) {
    return common::unexpected(malformed(with_label(label, " usage omitted its token counts")));
  }
  events::Usage meter;
  meter.input_tokens = input;
  meter.output_tokens = output;
  return meter;
}

std::uint64_t seconds_to_milli(double seconds) {
  if (seconds <= 0) return 0;
  // Shortest form: "d[.ddd]e±x"; digits D and exponent E give D × 10^(E-len+1).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::scientific);
  if (ec != std::errc()) return kMax;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Thousandths: D × 10^shift.
  long shift = static_cast<long>(exponent) - static_cast<long>(digits.size()) + 1 + 3;
  if (shift >= 0) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    for (long i = 0; i < shift; ++i) {
      if (v > kMax / 10) return kMax;
      v *= 10;
    }
    return v;
  }
  // Drop the last -shift digits, rounding up when any of them is not 0.
  std::size_t keep = digits.size() > static_cast<std::size_t>(-shift)
                         ? digits.size() - static_cast<std::size_t>(-shift)
                         : 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < keep; ++i) v = v * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  bool remainder = digits.find_first_not_of('0', keep) != std::string::npos;
  return remainder ? v + 1 : v;
}

Metered metered_seconds(std::optional<std::uint64_t> admitted_milli, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    return common::unexpected(malformed("transcription response omitted its metered duration"));
  }
  std::uint64_t milli = seconds_to_milli(seconds);
  if (!admitted_milli || milli > *admitted_milli) {
    return common::unexpected(malformed("transcription meter exceeds the admitted audio duration"));
  }
  events::Usage meter;
  meter.billed_units = events::BilledUnits{"audio_second", "", milli};
  return meter;
}

Metered within_ceilings(const std::optional<TokenCeiling>& ceiling, events::Usage meter,
                        std::string_view label) {
  if (ceiling) {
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
  meter.billed_units =
      events::BilledUnits{"character", "", chars > kMax / 1000 ? kMax : chars * 1000};
  return meter;
}

}  // namespace route_audio
