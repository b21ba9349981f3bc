// A provider's Retry-After value and the HTTP dates it may carry, over any
// bytes. The first byte moves the present (by days, either way), the rest is
// the header's value. A delay is a whole number of seconds from 1 to
// 2^32 - 1; a date is read the same whatever the present but for the
// century of a two-digit year; blanks around a value change nothing, and a
// date gives the delay of its distance ahead, a started second counting
// whole, when that is 1 to 2^32 - 1 seconds, and none otherwise.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "upstream/http_date.h"
#include "upstream/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace std::chrono;
  // 2026-03-01T12:00:00Z, moved by up to 127 days.
  const system_clock::time_point now =
      system_clock::time_point(seconds(1772366400)) + hours(24) * (static_cast<int>(data[0]) - 128);
  const std::string_view value = fuzz::bytes(data + 1, size - 1);

  const std::optional<std::uint32_t> delay = upstream::retry_after_seconds(value, now);
  fuzz::require(!delay || *delay >= 1, "a delay of no seconds");
  const std::string padded = " \t" + std::string(value) + "\t ";
  fuzz::require(upstream::retry_after_seconds(padded, now) == delay, "blanks around the value change it");

  const auto date = upstream::parse_http_date(value, now);
  const auto later = upstream::parse_http_date(value, now + hours(24));
  fuzz::require(date.has_value() == later.has_value(), "a date read or not by the present");
  if (date && value.find('-') == std::string_view::npos) {
    fuzz::require(*date == *later, "a four-digit date moved by the present");
  }
  if (date) {
    // In seconds: a date may lie past what the present's nanoseconds hold.
    // The date is on a whole second, so a started second counts whole.
    const std::int64_t ahead = (*date - floor<seconds>(now)).count();
    const bool named = ahead >= 1 && ahead <= std::int64_t{UINT32_MAX};
    fuzz::require(delay == (named ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(ahead)) : std::nullopt),
                  "a date's delay is not its distance from the present");
  }
  return 0;
}
