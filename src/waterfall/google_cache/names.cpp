/*
 * Checks cached-content resource names byte by byte and turns the provider's timestamp text into
 * epoch seconds by integer calendar arithmetic. A timestamp passes shape checks first, then range
 * checks, and only then the conversion, because the small helpers rely on their caller for digits
 * and month range. Malformed text gives false or none, and no state is kept between calls.
 */
#include "waterfall/google_cache/names.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace waterfall::google_cache {

namespace {

bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers pass text that digits() accepted, at most 9 characters long, so the sum cannot overflow.
std::int64_t number(std::string_view s) {
  std::int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table directly.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leap(year)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March so that a leap day falls at the end of the year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 256 || text == "." || text == "..") return false;
  for (char c : text) {
    if (!identifier_byte(c)) return false;
  }
  return true;
}

bool valid_resource(std::string_view prefix, std::string_view name) {
  return name.starts_with(prefix) && identifier(name.substr(prefix.size()));
}

std::optional<double> expiry_epoch(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  // 19 characters up to the seconds plus "Z" make 20; a point, nine digits and "+00:00" bring it
  // to 35.
  if (text.size() < 20 || text.size() > 35) return std::nullopt;
  if (text.ends_with("Z")) {
    text.remove_suffix(1);
  } else if (text.ends_with("+00:00")) {
    text.remove_suffix(6);
  } else {
    return std::nullopt;
  }
  // Twenty characters ending in "+00:00" leave only 14, too few for the fixed positions read
  // below.
  if (text.size() < 19) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::string_view fields[] = {text.substr(0, 4), text.substr(5, 2), text.substr(8, 2),
                                     text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
  for (std::string_view f : fields) {
    if (!digits(f)) return std::nullopt;
  }
  const std::int64_t year = number(fields[0]);
  const std::int64_t month = number(fields[1]);
  const std::int64_t day = number(fields[2]);
  const std::int64_t hour = number(fields[3]);
  const std::int64_t minute = number(fields[4]);
  const std::int64_t second = number(fields[5]);
  // The month tests stand before days_in_month in the chain, so its table is not indexed out of
  // range.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  double fraction = 0.0;
  std::string_view rest = text.substr(19);
  if (!rest.empty()) {
    if (rest.front() != '.') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.size() > 9 || !digits(rest)) return std::nullopt;
    double scale = 1.0;
    for (std::size_t i = 0; i < rest.size(); ++i) scale *= 10.0;
    // ".25" becomes 25 / 100, so 0.25.
    fraction = static_cast<double>(number(rest)) / scale;
  }
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<double>(seconds) + fraction;
}

double epoch_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // With infinity as now, renew_resource's test that a grant ends after now + 5 fails, so no
  // renewal is sent.
  if (since.count() < 0) return std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(since).count();
}

}  // namespace waterfall::google_cache
