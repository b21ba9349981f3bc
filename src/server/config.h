#pragma once
// The server configuration given to `serve` as JSON, and the settings the
// server derives from it when it starts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace server {

struct ServeConfig {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t max_active_requests = 64;
  double request_timeout_seconds = 120.0;
  double connect_timeout_seconds = 5.0;
  bool public_upstreams_only = false;
  double time_to_first_byte_seconds = 15.0;
  double time_to_first_byte_seconds_per_million_input_tokens = 240.0;
  double time_to_first_token_seconds = 120.0;
  double pre_first_byte_budget_seconds = 90.0;
  std::uint64_t callback_permits = 4;
  bool native_usage_enabled = true;
  double graceful_timeout_seconds = 10.0;
};

// Reads `config_json`; the error is the reader's message with its line and
// column ("missing field `host` at line 1 column 2").
common::Expected<ServeConfig, std::string> read_serve_config(std::string_view config_json);

using Duration = std::chrono::steady_clock::duration;

// What the server keeps of the configuration; nothing else reads the raw
// seconds.
struct DerivedSettings {
  std::size_t request_permits = 1;
  Duration request_timeout{};
  Duration connect_timeout{};
  Duration time_to_first_byte{};
  double time_to_first_byte_per_million = 0.0;  // seconds
  Duration time_to_first_token{};
  std::optional<Duration> pre_first_byte_budget;
  Duration graceful_timeout{};
  std::size_t bridge_threads = 1;
};

DerivedSettings derive_settings(const ServeConfig& config);

// Upper bounds past which a configuration is refused rather than brought
// into range: more bridge threads than a host would ever want, and a
// positive number of seconds that no steady-clock duration can hold.
inline constexpr std::uint64_t kMaxCallbackPermits = 1024;
inline constexpr double kMaxSeconds = 1.0e9;

}  // namespace server
