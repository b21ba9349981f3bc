#pragma once
// The "start_attempt" wire: the argument the walk sends before every attempt
// and the control plane's reply, read the same way by every ladder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "errors/failure.h"
#include "jsonio/reader.h"

namespace waterfall {

struct StartResponse {
  std::optional<std::string> attempt_id;
  std::optional<std::uint64_t> route_depth;
  bool exhausted = false;
  std::optional<errors::Failure> failure;
  bool known_unbilled = false;
};

// Object (unknown keys skipped, repeated keys refused) or positional array,
// with only blanks after it.
jsonio::Result<StartResponse> parse_start_response(std::string_view text);

// The attempt a reply opened and the walk cannot run (it broke the
// contract): the `attempt_id` of a reply that read and is not exhausted;
// of one that did not read (a NaN, a bad escape, a depth past the
// reader's), the non-empty string under the top-level "attempt_id" unless
// "exhausted" is true there, read forgivingly (`jsonio::top_members`). Such
// an attempt is settled, never left open; with none, the request is
// abandoned.
std::optional<std::string> opened_attempt(const jsonio::Result<StartResponse>& reply, std::string_view text);

// Which facts of the last failure a ladder's "start_attempt" argument
// carries: the class, message, two flags, rejected parameter and provider
// detail (one-body ladders); those and whether the customer's own account
// failed and the retry time (decisions); all of them with the refusal reason
// before the retry time (the attempt ladder).
enum class FailureKeys : std::uint8_t { one_body, decision, full };

// The attempt ladder's argument (failure keys `full`) also carries its three
// marks after the depth; the one-body ladders' has none.
struct StartArgument {
  std::string_view request_id;
  std::string_view raw_key;
  std::uint32_t attempt_ordinal = 0;
  std::optional<std::size_t> current_depth;
  bool throttle_backoff = false;
  bool tool_search_round = false;
  bool reasoning_repair = false;
  const errors::Failure* failure = nullptr;
  FailureKeys failure_keys = FailureKeys::full;
};

std::string start_argument(const StartArgument& argument);

boost::json::object start_failure_json(const errors::Failure& failure, FailureKeys keys);

// What an exhausted ladder answers when neither the reply nor the walk has a
// failure.
errors::Failure exhausted_default_failure();

inline constexpr std::string_view kWireContractFailed = "gateway attempt wire contract failed";
// Reasons of the diagnostic line for a start reply that breaks the contract
// though it reads.
inline constexpr std::string_view kStartedWithoutAttempt = "attempt_id or route_depth missing";
inline constexpr std::string_view kDepthOutsideRoute = "route_depth outside the route";
inline constexpr std::string_view kStartedPastACap = "route_depth past an attempt cap";
inline constexpr std::string_view kFailoverOnlyOutsideRules =
    "gateway attempt wire contract failed: failover-only rung reserved outside its rules";

}  // namespace waterfall
