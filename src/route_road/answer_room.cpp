#include "route_road/answer_room.h"

#include "common/saturating.h"
#include "common/string_room.h"
#include "dialects/readers.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "relay/retained_bytes.h"
#include "server/http/limits.h"

namespace route_road {

namespace asio = boost::asio;

namespace {

server::http::RequestAccount* account_of(const Admitted& a) { return a.budget ? a.budget->account() : nullptr; }

}  // namespace

AnswerRoom::AnswerRoom(Admitted& a)
    : account_(account_of(a)), deadline_(a.deadline), claim_(a.budget.get()) {
  place_.emplace(account_);
}

asio::awaitable<bool> AnswerRoom::take(std::uint64_t total) {
  asked_ = total;
  co_return co_await relay::cover_in_turn(claim_, total, account_, deadline_);
}

errors::Failure AnswerRoom::refusal() const { return dialects::reply_over_budget("answer", asked_); }

std::uint64_t AnswerRoom::measure(const boost::json::value& body) {
  tree_ = jsonio::tree_bytes(body);
  text_ = jsonio::compact_json_size(body);
  return tree_ + jsonio::string_bytes(text_);
}

asio::awaitable<std::optional<std::string>> AnswerRoom::write(boost::json::value& body, std::uint64_t beside) {
  if (!co_await take(common::saturating_add(beside, tree_ + jsonio::string_bytes(text_)))) co_return std::nullopt;
  // Room of exactly the text's size: a string grown by doubling would hold
  // up to twice it, and a copy of it while it grows.
  std::string text;
  common::reserve_exactly(text, text_);
  jsonio::append_compact_json(text, body);
  body = nullptr;
  (void)claim_.cover(common::saturating_add(beside, jsonio::string_bytes(text.capacity())));
  co_return text;
}

void AnswerRoom::hand_over(const std::string& answer) {
  // Counted as the answer before the room lets go of it, so that no other
  // request takes the room it stands in meanwhile.
  if (account_ != nullptr) account_->hold_answer(jsonio::string_bytes(answer.capacity()));
  (void)claim_.cover(0);
  place_.reset();
}

std::uint64_t events_bytes(std::span<const events::Event> events) {
  std::uint64_t total = 0;
  for (const events::Event& e : events) total = common::saturating_add(total, relay::held_event_bytes(e));
  return total;
}

}  // namespace route_road
