// The server configuration: reading, refusing, deriving.

#include <gtest/gtest.h>

#include "server/app_state.h"
#include "server/config.h"

namespace {

using namespace std::chrono_literals;
using server::derive_settings;
using server::read_serve_config;

// Keys may come in any order, and an unknown one such as `extra` is skipped whole, nested array
// and null included. The values checked after `port` are the defaults, since the text gives none
// of them.
TEST(ServeConfig, ReadsObjectsAndArraysWithDefaults) {
  auto c = read_serve_config(R"({"port": 8080, "extra": [1, {"x": null}], "host": "0.0.0.0"})");
  // ASSERT rather than EXPECT: the checks below read through the result, which holds a
  // configuration only when reading succeeded.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->host, "0.0.0.0");
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->max_active_requests, 64u);
  EXPECT_EQ(c->callback_permits, 4u);
  EXPECT_TRUE(c->native_usage_enabled);
  EXPECT_FALSE(c->public_upstreams_only);
  EXPECT_DOUBLE_EQ(c->graceful_timeout_seconds, 10.0);

  // The positional form gives all 13 fields in a fixed order. It holds a single true and a single
  // false, so the two flag checks below would fail if those positions were swapped.
  auto a = read_serve_config(R"(["h", 1, 0, 10, -1, true, 0, -5, 120, 0, 0, false, 0])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->max_active_requests, 0u);
  EXPECT_TRUE(a->public_upstreams_only);
  EXPECT_FALSE(a->native_usage_enabled);
}

TEST(ServeConfig, RefusesWithTheReadersMessage) {
  struct Case {
    const char* text;
    // The column is part of the contract and counts from 1: in `{}` the missing field is reported
    // at the closing brace, column 2, while the floating point 4.0 is reported at its first
    // character, column 49.
    const char* message;
  } cases[] = {
      {"{}", "missing field `host` at line 1 column 2"},
      {R"({"host": "h"})", "missing field `port` at line 1 column 13"},
      {R"({"host": "h", "host": "g", "port": 1})", "duplicate field `host` at line 1 column 21"},
      {R"({"host": "h", "port": 1, "max_active_requests": 4.0})",
       "invalid type: floating point, expected u64 at line 1 column 49"},
      {"[\"h\"]", "invalid length 1, expected struct ServeConfig with 13 elements at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto r = read_serve_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// The settings of a configuration whose seconds all lie at or below their
// floors.
void expect_floors(const server::DerivedSettings& d) {
  EXPECT_EQ(d.connect_timeout, 1ms);
  EXPECT_EQ(d.time_to_first_byte, 1ms);
  EXPECT_EQ(d.time_to_first_byte_per_million, 0.0);
  // A budget of zero or less means no budget at all, not one raised to a floor.
  EXPECT_FALSE(d.pre_first_byte_budget);
  EXPECT_EQ(d.graceful_timeout, 100ms);
}

TEST(ServeConfig, DerivesFlooredAndClampedSettings) {
  server::ServeConfig c;
  c.host = "h";
  c.max_active_requests = 0;
  c.callback_permits = 0;
  c.connect_timeout_seconds = -3;
  c.time_to_first_byte_seconds = 0;
  c.time_to_first_byte_seconds_per_million_input_tokens = -1;
  c.request_timeout_seconds = 10;
  c.time_to_first_token_seconds = 120;
  c.pre_first_byte_budget_seconds = 0;
  c.graceful_timeout_seconds = 0;
  auto d = derive_settings(c);
  // Both counts were set to 0, and each comes out as 1.
  EXPECT_EQ(d.request_permits, 1u);
  EXPECT_EQ(d.bridge_threads, 1u);
  expect_floors(d);
  // The 120 s asked for is cut to 7500 ms under a request timeout of 10 s.
  EXPECT_EQ(d.time_to_first_token, 7500ms);

  // The other fields keep their values, so the same 120 s now meets a request timeout of 0 and
  // ends at the 1 ms floor.
  c.request_timeout_seconds = 0;
  c.pre_first_byte_budget_seconds = 2.5;
  d = derive_settings(c);
  EXPECT_EQ(d.time_to_first_token, 1ms);
  EXPECT_EQ(d.pre_first_byte_budget, std::optional<server::Duration>(2500ms));
}

TEST(ServeConfig, NegativeSecondsOfAnySizeTakeTheirFloors) {
  // Reading accepts these values and deriving floors them. The floor has to apply before any
  // conversion to integer ticks, because converting a floating point value that the integer type
  // cannot hold is undefined.
  auto c = read_serve_config(
      R"({"host": "h", "port": 1, "request_timeout_seconds": -1e300,
          "connect_timeout_seconds": -1e12, "time_to_first_byte_seconds": -1e300,
          "time_to_first_byte_seconds_per_million_input_tokens": -1e300,
          "time_to_first_token_seconds": -1e12, "pre_first_byte_budget_seconds": -1e300,
          "graceful_timeout_seconds": -1e12})");
  ASSERT_TRUE(c) << c.error();
  auto d = derive_settings(*c);
  expect_floors(d);
  EXPECT_EQ(d.time_to_first_token, 1ms);
  // No floor of its own: a deadline already passed, held within range.
  EXPECT_LT(d.request_timeout, server::Duration::zero());
}

TEST(ServeConfig, OnlyLargePositiveDurationsAreRefused) {
  // The per-million allowance is a plain number of seconds, never a duration.
  auto allowance = read_serve_config(
      R"({"host": "h", "port": 1, "time_to_first_byte_seconds_per_million_input_tokens": 1e12})");
  ASSERT_TRUE(allowance) << allowance.error();
  EXPECT_EQ(derive_settings(*allowance).time_to_first_byte_per_million, 1e12);

  for (const char* key : {"request_timeout_seconds", "connect_timeout_seconds",
                          "time_to_first_byte_seconds", "time_to_first_token_seconds",
                          "pre_first_byte_budget_seconds", "graceful_timeout_seconds"}) {
    const std::string text = std::string(R"({"host": "h", "port": 1, ")") + key + R"(": 1e10})";
    auto r = read_serve_config(text);
    ASSERT_FALSE(r) << key;
    // Matches the start of the message only, since the column moves with the length of the key.
    EXPECT_EQ(r.error().rfind("invalid value: a number of seconds out of range at line 1", 0), 0u)
        << r.error();
    // Swaps the last five characters, `1e10}`, for `1e9}`: the limit lies between the two, as a
    // signed 64-bit count of nanoseconds ends near 9.2e9 seconds.
    EXPECT_TRUE(read_serve_config(text.substr(0, text.size() - 5) + "1e9}")) << key;
  }
}

TEST(PreFirstByteDeadline, IsTheEarlierOfDeadlineAndStartPlusBudget) {
  server::AppState s;
  s.request_timeout = 10s;
  auto deadline = server::Clock::now() + 10s;
  // Without a budget there is no result, rather than the request's own deadline.
  EXPECT_FALSE(server::pre_first_byte_deadline(s, deadline));
  s.pre_first_byte_budget = 4s;
  // The start is worked back from the deadline, so equality is exact: deadline - 10 s + 4 s is
  // deadline - 6 s.
  EXPECT_EQ(server::pre_first_byte_deadline(s, deadline), deadline - 6s);
  s.pre_first_byte_budget = 30s;
  EXPECT_EQ(server::pre_first_byte_deadline(s, deadline), deadline);
  s.pre_first_byte_budget = 10s;
  EXPECT_EQ(server::pre_first_byte_deadline(s, deadline), deadline);
}

}  // namespace
