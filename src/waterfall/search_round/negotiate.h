#pragma once
// One gateway tool-search round: the model's withheld search calls go to the
// control plane, which answers with a replacement rung for the same depth or
// rejects the round.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/usage.h"
#include "jsonio/budget.h"
#include "jsonio/reader.h"
#include "tool_search/records.h"
#include "tool_search/withholder.h"
#include "waterfall/records.h"

namespace settlement {
class AttemptGuard;
}

namespace waterfall::search_round {

struct Rejected {
  errors::Failure inspection_failure;
  std::vector<tool_search::ToolSearchRound> rounds;
};
using RoundReply = std::variant<Rejected, tool_search::ToolSearchRoundReply>;

// The forms are tried in order: rejected (a readable `inspection_failure`
// and `rounds`, whatever else the reply holds), then accepted (a `wire`,
// other keys ignored). A reply with a failure but no rounds is no rejection:
// with a `wire` it is accepted, without one it is unreadable. What the
// reply read holds is charged to `claim` (an error with `over_budget` set
// past it); the look for the rejected form builds only its two members.
jsonio::Result<RoundReply> parse_round_reply(std::string_view text, jsonio::Claim* claim = nullptr);

std::string round_argument(std::string_view request_id, std::size_t depth, std::uint32_t round,
                           const std::vector<tool_search::WithheldSearchCall>& calls,
                           const std::optional<events::Usage>& usage);

// "gateway tool search round budget exhausted"
errors::Failure budget_exhausted();
// The attempt caps were spent before a round could run.
errors::Failure attempt_limit_failure();

// The reply's text is charged to the request's account while it is read;
// the accepted reply's values (its replacement rung) are charged to
// `charge`, which the caller keeps as long as it keeps that rung. A reply
// the account cannot hold fails the attempt as the gateway's own 503.
boost::asio::awaitable<std::variant<tool_search::ToolSearchRoundReply, errors::PublicError>> negotiate(
    const std::vector<tool_search::WithheldSearchCall>& calls, const std::vector<std::string>& tool_names,
    std::size_t depth, const std::optional<events::Usage>& usage, const AttemptContext& context,
    settlement::AttemptGuard& guard, std::vector<tool_search::ToolSearchRound>& rounds, std::uint32_t round,
    jsonio::Claim& charge);

}  // namespace waterfall::search_round
