#pragma once
// The argument texts of the control plane's `settle` and `abandon` methods:
// compact JSON, keys in a fixed order (a wire format with the control plane).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "errors/failure.h"
#include "events/event.h"
#include "events/usage.h"
#include "service_tier/observation.h"
#include "settlement/observation/observation.h"

namespace settlement {

struct SettleFacts {
  std::string_view request_id;
  std::string_view attempt_id;
  std::string_view outcome;
  const std::optional<events::Usage>* usage = nullptr;
  const std::vector<std::string>* tool_names = nullptr;
  const std::optional<errors::Failure>* failure = nullptr;
  bool finalize = false;
  bool opened = false;
  std::optional<std::chrono::system_clock::time_point> first_token_at;
  const std::optional<boost::json::object>* rate_limit_headers = nullptr;
  const std::optional<std::string>* upstream_provider = nullptr;
  std::uint32_t web_search_requests = 0;
  std::uint32_t tool_search_requests = 0;
};

// "2025-03-07T09:05:03.042+00:00"; times before 1970 as the epoch.
std::string format_first_token_at(std::chrono::system_clock::time_point at);

// The settle argument up to `tool_search_requests`.
std::string settle_argument(const SettleFacts& facts);
// The whole settle argument, built and written once: the facts, then
// `service_tier`, then the disconnect provenance.
std::string settle_argument(const SettleFacts& facts, const service_tier::ServiceTierObservation& tier,
                            bool dispatched, bool usage_incomplete, const observation::Observed& observed);
// Adds `service_tier` to a settle argument.
void tier_provenance(boost::json::object& argument, const service_tier::ServiceTierObservation& tier);
// Adds `dispatched`, `usage_incomplete_due_to_disconnect` and, when the
// latter is set, `streamed_output`.
void disconnect_provenance(boost::json::object& argument, bool dispatched, bool usage_incomplete,
                           const observation::Observed& observed);
// The same settle argument made final: `finalize` true and the search
// counts written where a final argument carries them.
std::string finalized_argument(std::string_view argument, std::uint32_t web_search_requests,
                               std::uint32_t tool_search_requests);

// The final settlement of an attempt its request stopped waiting for while
// the control plane started it: failed with `failure`, never opened nor
// dispatched, with the request's search counts.
std::string unrun_attempt_argument(std::string_view request_id, std::string_view attempt_id,
                                   const errors::Failure& failure, std::uint32_t web_search_requests,
                                   std::uint32_t tool_search_requests);

// {"request_id","failure":{"failure_class","safe_message"}}
std::string abandon_argument(std::string_view request_id, const errors::Failure& failure);

// How an attempt the client left is settled, by the terminal it saw.
std::pair<std::string, std::optional<errors::Failure>> cancellation_outcome(
    const std::optional<events::Event>& terminal);

// class `cancelled`, "gateway request was cancelled"
errors::Failure request_cancelled_failure();

}  // namespace settlement
