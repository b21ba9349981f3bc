#include <chrono>

#include <gtest/gtest.h>

#include "upstream/http_date.h"
#include "upstream/retry_after.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC
const Clock::time_point kDate{std::chrono::seconds(784111777)};

TEST(HttpDate, ReadsTheThreeForms) {
  const Clock::time_point now = kDate - 1h;
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto t = upstream::parse_http_date(text, now);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, kDate) << text;
  }
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                           "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                           "06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x", ""}) {
    EXPECT_FALSE(upstream::parse_http_date(text, now).has_value()) << text;
  }
}

TEST(HttpDate, TwoDigitYearsStayWithinFiftyYears) {
  // Seen from 2026, "80" is 1980 (2080 is over 50 years ahead) and "30" is 2030.
  const Clock::time_point now{std::chrono::seconds(1781000000)};
  auto past = upstream::parse_http_date("Tuesday, 01-Jan-80 00:00:00 GMT", now);
  auto soon = upstream::parse_http_date("Monday, 01-Jan-30 00:00:00 GMT", now);
  ASSERT_TRUE(past && soon);
  EXPECT_LT(*past, now);
  EXPECT_GT(*soon, now);
}

// Four-digit years past either end of the clock's nanosecond range, in the
// fixed form and the asctime form: read to the second (against the
// calendar's own reading), and a delay only for a date 1 to 2^32 - 1
// seconds ahead of a present half a second before 2200.
TEST(HttpDate, YearsPastTheNanosecondClock) {
  using namespace std::chrono;
  const Clock::time_point now = Clock::time_point(sys_days(year(2200) / 1 / 1)) - 500ms;
  struct Case {
    year_month_day day;
    const char* fixed;
    const char* asctime;
    std::optional<std::uint32_t> delay;
  } cases[] = {
      {year(1677) / 1 / 1, "Fri, 01 Jan 1677 00:00:00 GMT", "Fri Jan  1 00:00:00 1677", std::nullopt},
      {year(1678) / 1 / 1, "Sat, 01 Jan 1678 00:00:00 GMT", "Sat Jan  1 00:00:00 1678", std::nullopt},
      {year(2200) / 1 / 1, "Wed, 01 Jan 2200 00:00:00 GMT", "Wed Jan  1 00:00:00 2200", 1},
      {year(2262) / 12 / 31, "Wed, 31 Dec 2262 00:00:00 GMT", "Wed Dec 31 00:00:00 2262", 1987977601},
      {year(2263) / 1 / 1, "Thu, 01 Jan 2263 00:00:00 GMT", "Thu Jan  1 00:00:00 2263", 1988064001},
      {year(9999) / 12 / 31, "Fri, 31 Dec 9999 00:00:00 GMT", "Fri Dec 31 00:00:00 9999", std::nullopt},
  };
  for (const Case& c : cases) {
    for (const char* text : {c.fixed, c.asctime}) {
      EXPECT_EQ(upstream::parse_http_date(text, now), sys_seconds(sys_days(c.day))) << text;
      EXPECT_EQ(upstream::retry_after_seconds(text, now), c.delay) << text;
    }
  }
  // The last second a delay can name, and the one after it.
  EXPECT_EQ(upstream::retry_after_seconds("Sat, 08 Feb 2336 06:28:14 GMT", now), 4294967295u);
  EXPECT_EQ(upstream::retry_after_seconds("Sat Feb  8 06:28:15 2336", now), std::nullopt);
}

TEST(RetryAfter, ReadsSecondsAndDates) {
  const Clock::time_point now = kDate - 90s - 200ms;  // the date is 90.2 s ahead
  struct Case {
    const char* value;
    std::optional<std::uint32_t> seconds;
  } cases[] = {
      {"30", 30},
      {" +30\t", 30},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"30\x80", std::nullopt},
      {"3\r0", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 91},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 91},
      {"Sun, 06 Nov 1994 08:46:00 GMT", std::nullopt},  // in the past
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upstream::retry_after_seconds(c.value, now), c.seconds) << c.value;
  }
  EXPECT_EQ(upstream::retry_after_seconds("Sun, 06 Nov 1994 08:49:37 GMT", kDate), std::nullopt);
}

}  // namespace
