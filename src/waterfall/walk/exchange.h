#pragma once
// The "start_attempt" call before every attempt, and what the walk does with
// each reply: reserve a rung or end the request. Every ladder reads the
// reply here; each adds only its own argument and rung rules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/failure.h"
#include "errors/public_error.h"
#include "waterfall/records.h"
#include "waterfall/start_exchange.h"

namespace settlement {
class AttemptGuard;
}

namespace waterfall {

// A rung the control plane started an attempt on; the guard is bound to
// the attempt.
struct Reserved {
  std::size_t depth = 0;
};

// One ladder's "start_attempt" call, made through the guard's bridge.
struct StartCall {
  // The compact argument text.
  std::string argument;
  // The request's: an attempt started after it never runs.
  Clock::time_point deadline;
  std::size_t route_size = 0;
  // Answered when the control plane reports the route exhausted without a
  // failure of its own.
  const errors::Failure* last_failure = nullptr;
  std::optional<std::uint32_t> largest_throttled_retry_after;
  // The message of the contract failure abandoned or settled when the reply
  // breaks the attempt contract.
  std::string_view contract_message = kWireContractFailed;
};

// Calls "start_attempt" and reads the reply. The request ends on a bridge
// failure (guard finalized, the bridge's error), an unreadable reply or one
// without attempt (guard abandoned, internal error), an exhausted route
// (guard finalized, the final error), a depth outside the route (the
// attempt settled failed and finalized, internal error) or a reply that
// came after the deadline (the attempt settled failed, not dispatched, with
// the gateway's deadline failure, and finalized; that failure's error). The
// call is awaited while the request's task stays; a task dropped meanwhile
// hands its final account to the reply (see `late_start`). An attempt the
// reply started is bound to the guard as the reply is read, so that a task
// dropped at any later wait settles it.
boost::asio::awaitable<std::variant<Reserved, errors::PublicError>> reserve(const StartCall& call,
                                                                            settlement::AttemptGuard& guard);

// The attempt bound by `reserve` was started against the ladder's rules:
// it is settled failed with the contract failure `message` and finalized,
// and the client gets the internal error whatever the settlement answered.
boost::asio::awaitable<errors::PublicError> refuse_reserved(settlement::AttemptGuard& guard,
                                                            std::string_view message);

struct ExchangeState {
  std::uint32_t attempt_count = 0;
  std::optional<std::size_t> previous_depth;
  const std::optional<errors::Failure>* previous_failure = nullptr;
  std::optional<std::uint32_t> largest_throttled_retry_after;
  bool throttle_backoff = false;
  bool tool_search_round = false;
  bool reasoning_repair = false;
};

// The attempt ladder's call: `reserve` with its argument, then the
// fail-over-only rule on the rung reserved.
boost::asio::awaitable<std::variant<Reserved, errors::PublicError>> start_attempt(
    const AttemptContext& context, settlement::AttemptGuard& guard, const ExchangeState& state);

// A failure as the client sees it: the boundary form, with provider output
// over the response limit named as such.
errors::PublicError public_error_of(const errors::Failure& failure);

}  // namespace waterfall
