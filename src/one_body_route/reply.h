#pragma once
// What a one-body route's check of a provider reply gives: the public body
// and the usage the attempt is settled with, or a malformed provider answer,
// eligible for fail-over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/usage.h"
#include "jsonio/budget.h"
#include "jsonio/reader.h"

namespace one_body_route {

// What a checked reply gives the route.
struct CheckedReply {
  boost::json::value body;
  events::Usage usage;
};

using ReplyCheck = common::Expected<CheckedReply, errors::Failure>;

using errors::malformed;

// What a reply's check holds on the request's budget: the reply's text,
// charged to `text` while it was read, until it is parsed; then the tree it
// becomes, charged to `tree` as it is built, which also covers the public
// body taken from it (its values moved, never copied). A check that writes
// the client's answer itself charges it to `answer` before it is made. Any
// may be absent: nothing is charged for it.
struct ReplyClaims {
  jsonio::Claim* text = nullptr;
  jsonio::Claim* tree = nullptr;
  jsonio::Claim* answer = nullptr;
};

// The reply parsed under `options`, its values charged to `claims.tree`;
// the text is let go, and its charge given back, as soon as it is parsed.
jsonio::Result<boost::json::value> parse_reply_text(std::string bytes, ReplyClaims claims,
                                                    jsonio::ParseOptions options = {});

// The provider's reply as a value, parsed as parse_reply_text does. A reply the budget cannot hold
// parsed fails with the gateway's own refusal (dialects::reply_over_budget,
// naming the `what` reply), one that is not JSON with `not_json`.
common::Expected<boost::json::value, errors::Failure> parse_reply(std::string bytes, ReplyClaims claims,
                                                                  std::string_view what, const char* not_json);

// Room on the request's budget taken in one step before a reply is read,
// for what reading and parsing it will hold (its text, then the tree, then
// the answer written from it), so that a request holding room never holds
// part of what it needs while it waits for the rest. The reply's claims
// draw on the room first, then on the budget itself (without waiting).
class ReplyRoom final : public jsonio::Budget {
 public:
  // `budget` (none: nothing is bounded) outlives the room.
  explicit ReplyRoom(jsonio::Budget* budget) : budget_(budget) {}
  ~ReplyRoom() override { trim(); }
  ReplyRoom(const ReplyRoom&) = delete;
  ReplyRoom& operator=(const ReplyRoom&) = delete;

  // Makes the room at least `bytes` more than what is in use, in one
  // charge; false, nothing taken, when the budget refuses.
  bool reserve(std::uint64_t bytes);
  // Gives back the room not in use.
  void trim();
  // The request's work before its reply is done (its admission read, its
  // payload sent): what it set aside for that goes back.
  void end_request_reservation() {
    if (budget_ != nullptr) budget_->end_reservation();
  }

  // jsonio::Budget
  bool charge(std::uint64_t bytes) override;
  void refund(std::uint64_t bytes) override;
  // The room is what the reply takes; it sets nothing aside of its own (the
  // request's reservation ends through `end_request_reservation`).
  void end_reservation() override {}

 private:
  jsonio::Budget* budget_;
  std::uint64_t room_ = 0;  // charged on the budget
  std::uint64_t used_ = 0;  // of it, by the claims
};

// The room an honest reply of `length` bytes is given before it is read:
// its text, and a tree a little over twice the text (a vector of numbers
// of ten decimals parses to 24 bytes a number, the reader charging a step
// ahead); the answer fits in the room the text gives back once parsed.
std::uint64_t reply_room_bytes(std::uint64_t length);

// What a won reply holds on the request's budget until its answer is
// written: the public body's tree (under the parsed reply's charge, which
// covers it), and the room of the answer's text, both drawn on the room
// taken for the reply. The answer is measured and charged before the
// attempt may win, so that an answer the gateway cannot hold is its own
// refusal before anything is settled "completed".
struct HeldReply {
  explicit HeldReply(jsonio::Budget* budget) : room(budget), tree(&room), answer(&room) {}
  ReplyRoom room;
  jsonio::Claim tree;
  jsonio::Claim answer;
  std::size_t answer_size = 0;

  // Measures the text `body` is written as and charges its room; false
  // when the budget refuses it.
  bool reserve_answer(const boost::json::value& body);
};

// A JSON integer written without fraction or exponent that is not negative.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v);

}  // namespace one_body_route
