#pragma once
// One rung of an admitted route: where and how one upstream attempt is sent,
// with the switches and budgets that the attempt, the relay, the encoders and
// the explicit context cache consult for that deployment. The control plane
// writes rungs as JSON; they are read here and never changed afterwards (every
// alteration is made on a copy).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"
#include "jsonio/record.h"
#include "throttle_backoff/throttle_redial.h"

namespace deployment_wire {

// How a provider-native tool's calls are reported to the client.
struct NativeToolTranslation {
  std::string name;
  std::optional<std::string> tool_namespace;
  bool custom = false;

  bool operator==(const NativeToolTranslation&) const = default;
};

struct DeploymentWire {
  std::string provider;
  std::string deployment_id;
  std::string exact_model_id;
  std::string dialect;
  std::string url;
  std::unordered_map<std::string, std::string> headers;
  std::string model_id;
  bool billing_customer_managed = false;
  bool explicit_cache = false;
  bool automatic_cache = false;
  double timeout_seconds = 0.0;
  boost::json::value upstream_payload;
  std::optional<std::string> upstream_body;
  std::optional<std::string> fireworks_reasoning_route_sha256;
  std::optional<std::string> hunyuan_reasoning_route_sha256;
  bool reasoning_output_exposed = false;
  bool reasoning_output_hidden = false;
  std::vector<std::string> stop_sequences;
  bool serialize_tool_calls = false;
  bool cache_writes_within_reads = false;
  std::unordered_map<std::string, NativeToolTranslation> native_tool_translation;
  bool image_output = false;
  std::string idempotency_key;
  std::optional<double> time_to_first_byte_base_seconds;
  std::optional<double> time_to_first_byte_seconds_per_million_input_tokens;
  std::optional<double> time_to_first_token_base_seconds;
  std::uint32_t throttle_redial_budget = 0;
  std::optional<throttle_backoff::ThrottleRedial> throttle_redial;
  bool zdr_constrained = false;
  std::optional<std::vector<std::string>> failover_only_on;
  bool capture_logprobs = false;

  // Not a key: the token count of the explicit-cache resource written for
  // this attempt. Only the explicit cache sets it, on its overlaid copy.
  std::optional<std::uint64_t> explicit_cache_write_tokens;

  bool operator==(const DeploymentWire&) const = default;

  // An independent deep copy (maps, payload and write count included).
  DeploymentWire copy() const { return *this; }

  // The reasoning-content route handed to the relay.
  const std::optional<std::string>& reasoning_route() const {
    return fireworks_reasoning_route_sha256 ? fireworks_reasoning_route_sha256
                                            : hunyuan_reasoning_route_sha256;
  }
};

inline constexpr std::size_t kDeploymentWireKeys = 31;

// Seconds from a rung as a duration: at least 1 ms, and capped far beyond any
// real budget so that adding it to a clock reading cannot overflow.
std::chrono::nanoseconds bounded_duration(double seconds);

// Reads one rung at the reader's position; `source` words the refusal of an
// over-long positional form.
void read_rung(jsonio::Reader& r, DeploymentWire& out, jsonio::Source source);
// Record members of this type, read as parts of an already parsed document.
void read_into(jsonio::Reader& r, DeploymentWire& out);

// The route of an admission document: the parsed value under "route".
jsonio::Result<std::vector<DeploymentWire>> read_route(const boost::json::value& route);
// One rung of a reply that was buffered whole (the tool-search "wire"), as a
// parsed value or as its text (where a repeated key is still visible).
jsonio::Result<DeploymentWire> read_buffered_rung(const boost::json::value& wire);
jsonio::Result<DeploymentWire> read_buffered_rung(std::string_view text);

}  // namespace deployment_wire
