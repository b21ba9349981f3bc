#include "upstream/retry_after.h"

#include "upstream/http_date.h"

namespace upstream {

std::optional<std::uint32_t> retry_after_seconds(std::string_view value,
                                                 std::chrono::system_clock::time_point now) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;

  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  bool numeric = !digits.empty();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;  // too large for seconds: no delay at all
  }
  if (numeric) {
    if (n == 0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }

  auto date = parse_http_date(value, now);
  if (!date) return std::nullopt;
  // In whole seconds, since the date may lie past what `now`'s nanoseconds
  // hold. The date is on a whole second, so its distance from a present
  // part-way through a second, rounded up, is its distance from that
  // second's start.
  const std::int64_t ahead = (*date - std::chrono::floor<std::chrono::seconds>(now)).count();
  if (ahead < 1 || ahead > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(ahead);
}

}  // namespace upstream
