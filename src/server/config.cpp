#include "server/config.h"

#include <algorithm>
#include <cmath>

#include "jsonio/record.h"

namespace server {

namespace {

// Durations are stored in steady-clock ticks; values beyond kMaxSeconds
// (about 31 years) are refused when read and negative ones are floored when
// derived, so this never overflows.
Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Only a large positive value is refused: every negative one has a floor
// when the settings are derived.
void read_seconds(jsonio::Reader& r, double& out) {
  double v = r.read_f64();
  if (v > kMaxSeconds) r.fail("invalid value: a number of seconds out of range");
  out = v;
}

jsonio::Field<ServeConfig> seconds_field(std::string_view key, double ServeConfig::*member) {
  return jsonio::custom<ServeConfig>(
      key, false, [member](jsonio::Reader& r, ServeConfig& c) { read_seconds(r, c.*member); });
}

const jsonio::Record<ServeConfig>& serve_config_record() {
  static const jsonio::Record<ServeConfig> record(
      "ServeConfig",
      {
          jsonio::required("host", &ServeConfig::host),
          jsonio::required("port", &ServeConfig::port),
          jsonio::optional("max_active_requests", &ServeConfig::max_active_requests),
          seconds_field("request_timeout_seconds", &ServeConfig::request_timeout_seconds),
          seconds_field("connect_timeout_seconds", &ServeConfig::connect_timeout_seconds),
          jsonio::optional("public_upstreams_only", &ServeConfig::public_upstreams_only),
          seconds_field("time_to_first_byte_seconds", &ServeConfig::time_to_first_byte_seconds),
          // An allowance, not a duration: any finite number, floored at 0.
          jsonio::optional("time_to_first_byte_seconds_per_million_input_tokens",
                           &ServeConfig::time_to_first_byte_seconds_per_million_input_tokens),
          seconds_field("time_to_first_token_seconds", &ServeConfig::time_to_first_token_seconds),
          seconds_field("pre_first_byte_budget_seconds",
                        &ServeConfig::pre_first_byte_budget_seconds),
          jsonio::custom<ServeConfig>("callback_permits", false,
                                      [](jsonio::Reader& r, ServeConfig& c) {
                                        c.callback_permits = r.read_u64("an integer from 0 to 1024", kMaxCallbackPermits);
                                      }),
          jsonio::optional("native_usage_enabled", &ServeConfig::native_usage_enabled),
          seconds_field("graceful_timeout_seconds", &ServeConfig::graceful_timeout_seconds),
      });
  return record;
}

}  // namespace

common::Expected<ServeConfig, std::string> read_serve_config(std::string_view config_json) {
  auto parsed = serve_config_record().parse(config_json);
  if (!parsed) return common::unexpected(parsed.error().text());
  return std::move(*parsed);
}

DerivedSettings derive_settings(const ServeConfig& c) {
  DerivedSettings d;
  d.request_permits = static_cast<std::size_t>(std::max<std::uint64_t>(c.max_active_requests, 1));
  // Any negative timeout is a deadline already passed; past this floor no
  // duration could hold it.
  d.request_timeout = seconds(std::max(c.request_timeout_seconds, -kMaxSeconds));
  d.connect_timeout = seconds(std::max(c.connect_timeout_seconds, 0.001));
  d.time_to_first_byte = seconds(std::max(c.time_to_first_byte_seconds, 0.001));
  d.time_to_first_byte_per_million =
      std::max(c.time_to_first_byte_seconds_per_million_input_tokens, 0.0);
  d.time_to_first_token = seconds(std::max(
      std::min(c.time_to_first_token_seconds, 0.75 * std::max(c.request_timeout_seconds, 0.0)),
      0.001));
  if (c.pre_first_byte_budget_seconds > 0) {
    d.pre_first_byte_budget = seconds(c.pre_first_byte_budget_seconds);
  }
  d.graceful_timeout = seconds(std::max(c.graceful_timeout_seconds, 0.1));
  d.bridge_threads = static_cast<std::size_t>(std::max<std::uint64_t>(c.callback_permits, 1));
  return d;
}

}  // namespace server
