#pragma once
// The ladder of the one-body JSON routes (images, embeddings) on the shared
// one-body walk: each attempt opens one provider request on its rung, reads
// the whole reply within the rung's timeout, the request deadline and
// 64 MiB, and has the route check it. The winning attempt comes back
// unsettled, marked opened and dispatched, for the route to settle.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/usage.h"
#include "jsonio/budget.h"
#include "one_body_route/admission.h"
#include "one_body_route/reply.h"
#include "server/app_state.h"

namespace settlement {
class AttemptGuard;
}
namespace upstream::network {
class Response;
class UpstreamClient;
}

namespace one_body_route {

using Clock = std::chrono::steady_clock;

// The ladder's result: the public body, the usage to settle, the route
// depth of the winning rung, and what the body and its answer hold on the
// request's budget (none: nothing charged).
struct Served {
  boost::json::value body;
  events::Usage usage;
  std::size_t depth = 0;
  std::unique_ptr<HeldReply> held;
};

// What one attempt gave: the reply bytes, or the failure and whether the
// provider's response head had arrived before it.
struct Dispatched {
  common::Expected<std::string, errors::Failure> reply = std::string();
  bool head_arrived = false;
};

// The longest a reply waits for room on the request's budget.
inline constexpr Clock::duration kRoomWait = std::chrono::seconds(10);

// Takes the room the length `response` announces calls for
// (reply_room_bytes) in one step, waiting while other requests hold the
// budget until they give theirs back (the request's own reservation given
// back before it waits), for at most `limit` (and kRoomWait);
// past that the reply is read without room taken ahead, each copy charged
// as it is made. A reply that announces no length, or one past the reply
// limit, takes none. The wait polls the budget, which tells no one when
// room is given back.
boost::asio::awaitable<void> take_reply_room(ReplyRoom& room, const upstream::network::Response& response,
                                             Clock::duration limit);

// One attempt on `rung`: a JSON POST of its payload, the head awaited for
// at most the rung's timeout (and the time left), then every wait for a
// piece bounded the same way.
// The bytes sent are charged to `budget` first (a charge refused fails the
// attempt before it is sent), the reply's room to `reply_claim` as it grows;
// with `room`, the room the reply needs is taken there first
// (take_reply_room), and `reply_claim` should draw on it.
boost::asio::awaitable<Dispatched> dispatch(const upstream::network::UpstreamClient& client,
                                            const deployment_wire::DeploymentWire& rung,
                                            Clock::time_point deadline, std::string_view what,
                                            jsonio::Budget* budget = nullptr, jsonio::Claim* reply_claim = nullptr,
                                            ReplyRoom* room = nullptr);

// Checks a reply, letting its text go once parsed (see ReplyClaims).
using CheckReply = std::function<ReplyCheck(std::string reply, ReplyClaims claims)>;

// The walk shared by the one-body JSON routes. Each attempt's copies (the
// bytes sent, the reply and what is parsed of it) are charged to `budget`
// for as long as the attempt runs.
boost::asio::awaitable<common::Expected<Served, errors::PublicError>> run_one_body_ladder(
    Clock::time_point deadline, const server::AppState& state, const OneBodyAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, std::string_view what,
    const CheckReply& check, jsonio::Budget& budget);

}  // namespace one_body_route
