#pragma once
// The "start_attempt" call before every attempt, and what the walk does with
// each reply: reserve a rung or end the request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

struct Reserved {
  std::string attempt_id;
  std::size_t depth = 0;
};

struct ExchangeState {
  std::uint32_t attempt_count = 0;
  std::optional<std::size_t> previous_depth;
  const std::optional<errors::Failure>* previous_failure = nullptr;
  std::optional<std::uint32_t> largest_throttled_retry_after;
  bool throttle_backoff = false;
  bool tool_search_round = false;
  bool reasoning_repair = false;
};

boost::asio::awaitable<std::variant<Reserved, errors::PublicError>> start_attempt(
    const AttemptContext& context, settlement::AttemptGuard& guard, const ExchangeState& state);

// A failure as the client sees it: the boundary form, with provider output
// over the response limit named as such.
errors::PublicError public_error_of(const errors::Failure& failure);

}  // namespace waterfall
