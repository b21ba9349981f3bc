#include "audio_reply/reading.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace audio_reply {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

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
    return common::unexpected(errors::malformed("transcription response omitted its metered duration"));
  }
  std::uint64_t milli = seconds_to_milli(seconds);
  if (!admitted_milli || milli > *admitted_milli) {
    return common::unexpected(errors::malformed("transcription meter exceeds the admitted audio duration"));
  }
  events::Usage meter;
  meter.billed_units = events::BilledUnits{"audio_second", "", milli};
  return meter;
}

}  // namespace audio_reply
