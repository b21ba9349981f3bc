#pragma once
// What a whole answer holds on its request's account from its first event
// until its writer takes it: the events as they are gathered, then each copy
// the ending makes of them (the answer's tree beside the builder's own copy
// of its text, what the route keeps of it past the answer, such as a
// Responses answer's memory and its "remember" argument with the
// interpreter's copy of it, then the whole text written from the tree), each
// counted before it is made and in the request's turn among the whole
// answers, so that answers finishing together are built in turns rather than
// all at once past the bound. Every copy before the text is let go as soon
// as the next one is made; the text goes to its writer counted on the
// account as an answer waiting for its reader.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "errors/failure.h"
#include "events/event.h"
#include "jsonio/budget.h"
#include "relay/room.h"
#include "route_road/road.h"

namespace route_road {

class AnswerRoom {
 public:
  // Takes the request's place in the line of whole answers.
  explicit AnswerRoom(Admitted& admitted);
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  // What the events gathered charge.
  jsonio::Claim& claim() { return claim_; }
  // Makes the room `total` bytes, waiting in the request's turn for what
  // it grows by, within the request's deadline; false, the room unchanged,
  // when the answer cannot have it (the failure is then `refusal`).
  boost::asio::awaitable<bool> take(std::uint64_t total);
  // What the room is now.
  std::uint64_t taken() const { return claim_.held(); }
  // The gateway's own failure for the room last asked and refused, with
  // its "reply_over_budget" line.
  errors::Failure refusal() const;

  // What `body`'s tree holds and what its compact text will, measured
  // exactly (the writer's own byte count) and kept for `write`.
  std::uint64_t measure(const boost::json::value& body);
  // The compact text of `body` (measured before), written into room of
  // exactly its size once the room holds the tree and the text beside
  // `beside` bytes the answer still holds (its events); the tree is let go
  // once the text is written. None when there is no room.
  boost::asio::awaitable<std::optional<std::string>> write(boost::json::value& body, std::uint64_t beside = 0);

  // The answer goes to its writer: from now on the account holds `answer`
  // until the request is done, the room is given back and the line left.
  void hand_over(const std::string& answer);

 private:
  server::http::RequestAccount* account_;
  Clock::time_point deadline_;
  std::optional<relay::AnswerPlace> place_;
  jsonio::Claim claim_;
  std::uint64_t asked_ = 0;
  std::uint64_t tree_ = 0;
  std::uint64_t text_ = 0;
};

// What `events` hold, as their gathering charged them.
std::uint64_t events_bytes(std::span<const events::Event> events);

}  // namespace route_road
