/*
 * Runs one tool-search round: the withheld calls are written as JSON and sent over the bridge, and
 * the reply is read either as a rejection or as an acceptance with a replacement rung. Whatever
 * comes back, negotiate settles the attempt through the guard before it returns, as completed only
 * for an accepted reply, so its caller must not settle again. Rounds the reply reports join the
 * caller's list before that settlement, because the guard's count is taken from the list.
 */
#include "waterfall/search_round/negotiate.h"

#include <boost/json/object.hpp>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "jsonio/value_reader.h"
#include "settlement/guard/guard.h"
#include "waterfall/walk/exchange.h"

namespace waterfall::search_round {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

jsonio::Error no_variant() { return jsonio::Error{"data did not match any variant of untagged enum RoundReply", 0, 0}; }

// The rejected form: a failure and the rounds it reports, both required.
std::optional<Rejected> read_rejected(const object& o) {
  const value* failure = o.if_contains("inspection_failure");
  const value* rounds = o.if_contains("rounds");
  if (failure == nullptr || rounds == nullptr) return std::nullopt;
  auto f = jsonio::read_value<errors::Failure>(*failure, [](jsonio::Reader& r, errors::Failure& out) {
    errors::read_into(r, out);
  });
  // A member that is present but unreadable counts like an absent one, which leaves the text to be
  // tried as the accepted form.
  if (!f) return std::nullopt;
  auto list = jsonio::read_value<std::vector<tool_search::ToolSearchRound>>(
      *rounds, [](jsonio::Reader& r, std::vector<tool_search::ToolSearchRound>& out) {
        jsonio::read_into(r, out);
      });
  if (!list) return std::nullopt;
  return Rejected{std::move(*f), std::move(*list)};
}

}  // namespace

jsonio::Result<RoundReply> parse_round_reply(std::string_view text, jsonio::Claim* claim) {
  // The level the claim had before this reply, so that the probe's share can be dropped without
  // touching earlier charges.
  const std::uint64_t base = claim != nullptr ? claim->held() : 0;
  {
    // Only the rejected form's members are built: the `wire` rung, as large
    // as the request's body, is read once, below.
    jsonio::Result<object> probed =
        jsonio::parse_members(text, {"inspection_failure", "rounds"}, jsonio::ParseOptions{.claim = claim});
    // Any other fault is the accepted form's to report.
    if (!probed) {
      if (probed.error().over_budget) return common::unexpected(std::move(probed).error());
    } else if (std::optional<Rejected> rejected = read_rejected(*probed)) {
      return RoundReply(std::move(*rejected));
    }
  }
  // The probe's members ended with the scope above. Returning the claim to its earlier level keeps
  // them from being counted on top of the accepted form.
  if (claim != nullptr) (void)claim->cover(base);
  jsonio::Result<tool_search::ToolSearchRoundReply> accepted = tool_search::parse_round_reply(text, claim);
  if (!accepted) {
    // A budget error is passed on as it is, because negotiate answers it as lack of capacity;
    // other faults become the single no-variant error.
    if (accepted.error().over_budget) return common::unexpected(std::move(accepted).error());
    return common::unexpected(no_variant());
  }
  return RoundReply(std::move(*accepted));
}

std::string round_argument(std::string_view request_id, std::size_t depth, std::uint32_t round,
                           const std::vector<tool_search::WithheldSearchCall>& calls,
                           const std::optional<events::Usage>& usage) {
  object o;
  o["request_id"] = request_id;
  o["route_depth"] = static_cast<std::uint64_t>(depth);
  o["round"] = round;
  array list;
  for (const tool_search::WithheldSearchCall& c : calls) {
    object call;
    call["call_id"] = c.call_id;
    call["name"] = c.name;
    call["arguments"] = c.arguments;
    list.push_back(std::move(call));
  }
  o["calls"] = std::move(list);
  if (usage) {
    o["usage"] = events::token_counts_json(*usage);
  } else {
    o["usage"] = nullptr;
  }
  return jsonio::compact_json(o);
}

errors::Failure budget_exhausted() {
  return errors::Failure::make(errors::FailureClass::internal, "gateway tool search round budget exhausted");
}

errors::Failure attempt_limit_failure() {
  // The class decides the answer: the walk turns an internal failure into the generic internal
  // error, but builds this one's public error from the failure itself.
  return errors::Failure::make(errors::FailureClass::invalid_request,
                               "The request exhausted gateway.retry attempt limits before producing an answer. "
                               "Increase the limits and resend.");
}

boost::asio::awaitable<std::variant<tool_search::ToolSearchRoundReply, errors::PublicError>> negotiate(
    const std::vector<tool_search::WithheldSearchCall>& calls, const std::vector<std::string>& tool_names,
    std::size_t depth, const std::optional<events::Usage>& usage, const AttemptContext& context,
    settlement::AttemptGuard& guard, std::vector<tool_search::ToolSearchRound>& rounds, std::uint32_t round,
    jsonio::Claim& charge) {
  // The attempt's calls go to the control plane: a client leaving during the
  // round does not undo what the provider finished.
  guard.output_answered() = true;
  bridge::CallResult called = co_await context.bridge->call(
      "tool_search_round", round_argument(context.request_id, depth, round, calls, usage));
  std::optional<RoundReply> reply;
  bool over_budget = false;
  jsonio::Claim text(context.budget);
  // The string's capacity is charged rather than its length, since the whole buffer stays
  // allocated while the reply is parsed.
  if (called && !text.cover(jsonio::string_bytes(called->capacity()))) {
    over_budget = true;
  } else if (called) {
    jsonio::Result<RoundReply> read = parse_round_reply(*called, &charge);
    if (read) reply = std::move(*read);
    else if (read.error().over_budget) over_budget = true;
    else diag::wire_contract_failed("round", read.error());
  }
  // Swapping with a temporary frees the buffer, which clear() need not do, so the memory is gone
  // before its charge is dropped and before a settle below suspends.
  if (called) std::string().swap(*called);
  (void)text.cover(0);
  // The guard holds a copy of the list's size, so each branch calls this after adding its rounds
  // and before it settles.
  auto count_rounds = [&] { guard.tool_search_requests() = static_cast<std::uint32_t>(rounds.size()); };
  if (over_budget) {
    // The gateway's own capacity, not the round's fault.
    count_rounds();
    const errors::Failure failure = errors::Failure::over_budget();
    co_await guard.settle("failed", tool_names, usage, failure, true);
    co_return failure.public_error();
  }
  // A failed bridge call and a reply that did not read both arrive here with `reply` empty.
  if (!reply) {
    count_rounds();
    co_await guard.settle("failed", tool_names, usage,
                          errors::Failure::make(errors::FailureClass::internal, "gateway tool search round failed"),
                          true);
    co_return errors::PublicError::internal_error();
  }
  if (Rejected* rejected = std::get_if<Rejected>(&*reply)) {
    for (auto& r : rejected->rounds) rounds.push_back(std::move(r));
    count_rounds();
    // The client sees the rejection's own failure only when the settlement was taken; otherwise it
    // gets the internal error.
    bool taken = co_await guard.settle("failed", tool_names, usage, rejected->inspection_failure, true);
    if (!taken) co_return errors::PublicError::internal_error();
    co_return public_error_of(rejected->inspection_failure);
  }
  auto& accepted = std::get<tool_search::ToolSearchRoundReply>(*reply);
  for (auto& r : accepted.rounds) rounds.push_back(std::move(r));
  // The entries were moved into the caller's list, so the emptied ones are dropped rather than
  // returned a second time.
  accepted.rounds.clear();
  count_rounds();
  // The last argument is false because the walk goes on to the replacement rung; the failing
  // branches above end the request and pass true.
  bool taken = co_await guard.settle("completed", tool_names, usage, std::nullopt, false);
  if (!taken) co_return errors::PublicError::internal_error();
  co_return std::move(accepted);
}

}  // namespace waterfall::search_round
