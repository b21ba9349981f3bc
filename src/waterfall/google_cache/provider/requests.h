#pragma once
// The provider requests of the Gemini explicit cache: counting the tokens of
// the content to be cached, creating the cached-content resource, and
// extending its expiry. None of them fails the attempt: every provider error,
// unexpected status, malformed or oversized body, refused URL or lapse turns
// into a missing count, a missing resource or an outcome word.
//
// Arguments passed by reference are borrowed until the returned awaitable
// completes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "deployment_wire/deployment_wire.h"
#include "upstream/network/client.h"
#include "waterfall/google_cache/endpoint.h"
#include "waterfall/google_cache/records.h"

namespace waterfall::google_cache::provider {

using Clock = std::chrono::steady_clock;

// Reply bodies are read whole up to this size; a larger one is not read.
inline constexpr std::size_t kMaxReplyBytes = 65'536;

// A resource the provider created, as its reply described it.
struct Created {
  std::string name;
  std::string expire_time;                 // the provider's text, unchanged
  std::optional<std::string> create_time;  // kept only when it checks out
  std::uint64_t total_tokens = 0;
};

struct Creation {
  std::optional<std::uint16_t> http_status;  // whenever a reply head arrived
  std::optional<Created> created;
};

enum class RenewOutcome : std::uint8_t { renewed, failed, unknown };
// "renewed", "failed", "unknown".
std::string_view name(RenewOutcome outcome);

struct Renewal {
  RenewOutcome outcome = RenewOutcome::unknown;
  std::optional<std::string> expire_time;  // with `renewed` only
};

// Adds the rung's headers, except content-type, content-length and
// idempotency-key (ASCII case ignored); no idempotency key is sent.
void wire_headers(upstream::network::PendingRequest& request,
                  const std::unordered_map<std::string, std::string>& headers);

// The reply body read whole and parsed; none when it declares or reaches more
// than 65,536 bytes, fails to read or is not JSON.
boost::asio::awaitable<std::optional<boost::json::value>> bounded_json(
    upstream::network::Response& response);

// The prompt's token count at the provider (its ":countTokens" method, with
// only the rung's "key" kept of its query), or none; gives up at `until`.
boost::asio::awaitable<std::optional<std::uint64_t>> count_tokens(
    const upstream::network::UpstreamClient& client, const deployment_wire::DeploymentWire& rung,
    const boost::json::value& payload, Clock::time_point until);

// Creates the resource with the control plane's payload, unchanged. At
// `until` it stops with the status recorded so far and no resource.
boost::asio::awaitable<Creation> create(const upstream::network::UpstreamClient& client,
                                        const deployment_wire::DeploymentWire& rung,
                                        const CacheEndpoint& bound,
                                        const boost::json::value& payload, double expires_at,
                                        Clock::time_point until);

// Extends a resource's expiry as the grant allows, within at most 2 s and
// ending 2 s before the attempt deadline. `current_expiry` is the resource's
// expiry before the extension.
boost::asio::awaitable<Renewal> renew_resource(const upstream::network::UpstreamClient& client,
                                               const deployment_wire::DeploymentWire& rung,
                                               const CacheEndpoint& bound,
                                               std::string_view resource_name,
                                               const RenewGrant& grant, double current_expiry,
                                               Clock::time_point deadline);

}  // namespace waterfall::google_cache::provider
