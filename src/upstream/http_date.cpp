/*
 * Parses a date by trying three fixed layouts in turn, each with a fresh Cursor over the whole
 * text, and converts the first that matches to its very end into seconds since the epoch. The
 * layout check and the range check are separate: once a layout matches, to_time decides alone, and
 * an impossible date gives none without trying the next layout. Matching is case-sensitive, and
 * the weekday must be a known name but is not compared with the date.
 */
#include "upstream/http_date.h"

#include <array>
#include <cstdint>

namespace upstream {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every reader consumes exactly what it matched.
struct Cursor {
  std::string_view s;

  bool literal(std::string_view w) {
    if (s.substr(0, w.size()) != w) return false;
    s.remove_prefix(w.size());
    return true;
  }
  // Reads exactly n digits. On failure neither the cursor nor out changes.
  bool digits(int n, int& out) {
    if (s.size() < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(static_cast<std::size_t>(n));
    out = v;
    return true;
  }
  // Within each table no word begins another, so the first match is the only one. "Monday, " does
  // match "Mon" in the short table, but the literal ", " then fails and the RFC 850 layout gets
  // its turn.
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& words, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(words[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
};

struct Civil {
  int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  // January and February count as part of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and year 399
  // of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, and the fraction gives the days before each: 31 for April, 61
  // for May.
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 +
                       static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For that last
  // date the year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 is
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::chrono::sys_seconds> to_time(const Civil& c) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it indexes the table below.
  if (c.month < 1 || c.month > 12 || c.day < 1) return std::nullopt;
  int max_day = kMonthDays[c.month - 1] + (c.month == 2 && leap(c.year) ? 1 : 0);
  if (c.day > max_day || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  std::int64_t secs = days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 +
                      c.minute * 60 + c.second;
  return std::chrono::sys_seconds(std::chrono::seconds(secs));
}

int civil_year(std::chrono::system_clock::time_point t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  return static_cast<int>(std::chrono::year_month_day(days).year());
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(
    std::string_view text, std::chrono::system_clock::time_point now) {
  // A layout that fails midway can leave values in c and month; this is harmless because each
  // layout sets every field before converting.
  Civil c{};
  int month = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    Cursor k{text};
    if (k.one_of(kDays) && k.literal(", ") && k.digits(2, c.day) && k.literal(" ") &&
        k.one_of(kMonths, &month) && k.literal(" ") && k.digits(4, c.year) && k.literal(" ") &&
        k.time(c.hour, c.minute, c.second) && k.literal(" GMT") && k.s.empty()) {
      c.month = month + 1;
      return to_time(c);
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    Cursor k{text};
    int yy = 0;
    if (k.one_of(kLongDays) && k.literal(", ") && k.digits(2, c.day) && k.literal("-") &&
        k.one_of(kMonths, &month) && k.literal("-") && k.digits(2, yy) && k.literal(" ") &&
        k.time(c.hour, c.minute, c.second) && k.literal(" GMT") && k.s.empty()) {
      int now_year = civil_year(now);
      int century = now_year - now_year % 100;
      c.year = century + yy;
      // With now in 2025, 94 first becomes 2094, is past 2075 and so turns into 1994, while 75
      // stays 2075.
      if (c.year > now_year + 50) c.year -= 100;
      c.month = month + 1;
      return to_time(c);
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    Cursor k{text};
    if (k.one_of(kDays) && k.literal(" ") && k.one_of(kMonths, &month) && k.literal(" ")) {
      // This layout pads a one-digit day with a blank, so a second blank here selects the
      // one-digit reading.
      bool day_ok = k.literal(" ") ? k.digits(1, c.day) : k.digits(2, c.day);
      if (day_ok && k.literal(" ") && k.time(c.hour, c.minute, c.second) && k.literal(" ") &&
          k.digits(4, c.year) && k.s.empty()) {
        c.month = month + 1;
        return to_time(c);
      }
    }
  }
  return std::nullopt;
}

}  // namespace upstream
