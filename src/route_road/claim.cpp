/*
 * Resolves a keyed request in two stages: the bridge's reply is parsed, checked for an escalation
 * and read as a replay key, and only then is the store asked to claim that key. Each stage returns
 * early on failure, so the store is never touched without a key that was read successfully.
 */
#include "route_road/claim.h"

#include "bridge/bounded_call.h"
#include "diag/diag.h"
#include "jsonio/reader.h"
#include "respond/control_plane.h"
#include "respond/cached.h"

namespace route_road {

namespace asio = boost::asio;

asio::awaitable<ClaimResult> claim_replay(const server::AppState& state, Clock::time_point deadline,
                                          std::string argument) {
  bridge::CallResult reply =
      co_await bridge::call_by_deadline(*state.bridge, "claim_scope", std::move(argument), deadline);
  if (!reply) co_return std::move(reply).error();
  auto parsed = respond::reply_json("claim_scope", *reply);
  if (!parsed) co_return std::move(parsed).error();
  if (std::optional<errors::PublicError> escalated = escalation("claim_scope", *parsed)) {
    co_return std::move(*escalated);
  }
  auto key = replay::read_replay_key(*parsed);
  if (!key) {
    // The reason goes to diagnostics alone; the client sees a plain internal error.
    diag::wire_contract_failed("claim_scope", key.error());
    co_return errors::PublicError::internal_error();
  }

  auto claim = state.replay->claim(*key);
  if (!claim) co_return std::move(claim).error();
  if (auto* stored = std::get_if<replay::SharedResponse>(&*claim)) co_return respond::cached_response(*stored);
  if (auto* joiner = std::get_if<replay::Joiner>(&*claim)) {
    auto joined = co_await joiner->result();
    if (!joined) co_return std::move(joined).error();
    co_return respond::cached_response(*joined);
  }
  // Stored answers and joiners have returned by now. std::get throws on any alternative but the
  // lease, so a new one needs its own branch above.
  co_return ClaimedLease{std::move(std::get<replay::OwnerLease>(*claim)), std::move(*key)};
}

}  // namespace route_road
