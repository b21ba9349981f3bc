#pragma once
// A whole answer's place among the answers gathered and built at once, and
// its wait for room on its request's account: an answer grows after its
// request was let in (its events as they come, then the answer built from
// them), and each step waits in the request's turn for the room it takes
// before it is made, its provider's transfer paused meanwhile.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "jsonio/budget.h"
#include "relay/failures.h"
#include "relay/retained_bytes.h"

namespace server::http {
class RequestAccount;
}

namespace relay {

// The most a whole answer takes on its account at once beyond what its
// request held when it began: its events, then, while the answer is built
// from them, the answer's tree and the builder's own copy of its text, each
// about as large as the events.
inline constexpr std::uint64_t kMostAnswerHeld = 3 * kMaxCollectedBytes;

// The request's place in the line of whole answers, from before its
// gathering until its answer was built (none without an account).
class AnswerPlace {
 public:
  explicit AnswerPlace(server::http::RequestAccount* account);
  ~AnswerPlace();
  AnswerPlace(const AnswerPlace&) = delete;
  AnswerPlace& operator=(const AnswerPlace&) = delete;

 private:
  server::http::RequestAccount* account_;
};

// Makes `claim` cover `total` bytes, waiting in the request's turn for room
// `account` lacks: false, the claim unchanged, when the answer could not fit
// even alone (`passing` of what the account holds being given back without
// this wait), is still waiting at `deadline`, or has no account to wait on.
// The account tells no one when room is given back, so the wait looks again
// soon at first, then less often.
boost::asio::awaitable<bool> cover_in_turn(jsonio::Claim& claim, std::uint64_t total,
                                           server::http::RequestAccount* account, Clock::time_point deadline,
                                           std::uint64_t passing = 0);

}  // namespace relay
