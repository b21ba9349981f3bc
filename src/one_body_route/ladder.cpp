#include "one_body_route/ladder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dialects/readers.h"
#include "jsonio/compact_json.h"
#include "runtime/cancellation.h"
#include "settlement/guard/guard.h"
#include "upstream/network/client.h"
#include "upstream/open.h"
#include "waterfall/one_body/body.h"
#include "waterfall/one_body/walk.h"

namespace one_body_route {

namespace asio = boost::asio;
using errors::Failure;

namespace {

// The attempts of a JSON route: a reply that passes the route's check wins.
class JsonAttempts : public waterfall::one_body::Attempts {
 public:
  JsonAttempts(const upstream::network::UpstreamClient& client, Clock::time_point deadline, std::string_view what,
               const CheckReply& check, jsonio::Budget& budget)
      : client_(client), deadline_(deadline), what_(what), check_(check), budget_(budget) {}

  // waterfall::one_body::Attempts
  asio::awaitable<std::optional<Failure>> run(settlement::AttemptGuard& guard,
                                              const deployment_wire::DeploymentWire& rung,
                                              std::size_t depth) override {
    // The reply's text is charged until it is parsed, the tree the body is
    // taken from, and the answer's room, until the answer is written; all
    // on the room taken for the reply.
    auto held = std::make_unique<HeldReply>(&budget_);
    jsonio::Claim text(&held->room);
    Dispatched attempt = co_await dispatch(client_, rung, deadline_, what_, &budget_, &text, &held->room);
    // Once the provider has answered, the request has reached it, whatever
    // becomes of the attempt.
    if (attempt.head_arrived) {
      guard.opened() = true;
      guard.dispatched() = true;
    }
    if (!attempt.reply) co_return std::move(attempt.reply.error());
    ReplyCheck checked = check_(std::move(*attempt.reply), ReplyClaims{&text, &held->tree});
    if (!checked) co_return std::move(checked.error());
    if (!held->reserve_answer(checked->body)) co_return dialects::reply_over_budget(what_, held->answer_size);
    held->room.trim();
    served_ = Served{std::move(checked->body), std::move(checked->usage), depth, std::move(held)};
    co_return std::nullopt;
  }

  Served take_served() { return std::move(*served_); }

 private:
  const upstream::network::UpstreamClient& client_;
  Clock::time_point deadline_;
  std::string_view what_;
  const CheckReply& check_;
  jsonio::Budget& budget_;
  std::optional<Served> served_;
};

}  // namespace

asio::awaitable<void> take_reply_room(ReplyRoom& room, const upstream::network::Response& response,
                                      Clock::duration limit) {
  const std::optional<std::uint64_t> announced = waterfall::one_body::announced_length(response);
  if (!announced || *announced > waterfall::one_body::kReplyLimit) co_return;
  const std::uint64_t bytes = reply_room_bytes(*announced);
  const Clock::time_point until = Clock::now() + std::min(limit, kRoomWait);
  // Looked at again soon at first, then less often: most requests holding
  // room finish within a second.
  Clock::duration pause = std::chrono::milliseconds(5);
  auto executor = co_await asio::this_coro::executor;
  if (room.reserve(bytes)) co_return;
  // A request that waits holds only what it has built (its document, the
  // bytes it sent), not the room set aside for building it: otherwise a
  // batch that fits, each waiting on the others' reservations, would wait
  // the time out together.
  room.end_request_reservation();
  while (!room.reserve(bytes)) {
    const Clock::time_point now = Clock::now();
    if (now >= until) co_return;
    asio::steady_timer timer(executor, std::min(pause, until - now));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await runtime::unwind_if_cancelled();
    pause = std::min<Clock::duration>(2 * pause, std::chrono::milliseconds(100));
  }
}

asio::awaitable<Dispatched> dispatch(const upstream::network::UpstreamClient& client,
                                     const deployment_wire::DeploymentWire& rung, Clock::time_point deadline,
                                     std::string_view what, jsonio::Budget* budget, jsonio::Claim* reply_claim,
                                     ReplyRoom* room) {
  const Clock::duration timeout = waterfall::one_body::attempt_timeout(rung.timeout_seconds);
  Dispatched out;
  jsonio::Claim sent(budget);
  std::optional<upstream::WrittenBody> written = co_await upstream::write_body(rung.upstream_payload, std::nullopt, sent);
  if (!written) {
    out.reply = common::unexpected(errors::Failure::over_budget());
    co_return out;
  }
  auto opened = co_await upstream::open_written(waterfall::one_body::wait_limit(timeout, deadline), client, rung.url,
                                                rung.headers, rung.idempotency_key, rung.upstream_payload,
                                                std::move(*written), dialects::Dialect::openai_compatible);
  if (!opened) {
    out.reply = common::unexpected(std::move(opened.error()));
    co_return out;
  }
  out.head_arrived = true;
  upstream::network::Response response = std::move(*opened);
  if (room != nullptr) co_await take_reply_room(*room, response, waterfall::one_body::wait_limit(timeout, deadline));
  out.reply = co_await waterfall::one_body::read_bounded_body(response, deadline, timeout, what, reply_claim);
  co_return out;
}

asio::awaitable<common::Expected<Served, errors::PublicError>> run_one_body_ladder(
    Clock::time_point deadline, const server::AppState& state, const OneBodyAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, std::string_view what, const CheckReply& check,
    jsonio::Budget& budget) {
  const auto ladder = waterfall::one_body::Ladder::of(admission, raw_key, deadline);
  JsonAttempts attempts(*state.upstream, deadline, what, check, budget);
  auto won = co_await waterfall::one_body::walk(ladder, guard, attempts);
  if (!won) co_return common::unexpected(std::move(won.error()));
  co_return attempts.take_served();
}

}  // namespace one_body_route
