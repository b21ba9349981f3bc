#include "server/http/answer_line.h"

#include <algorithm>

namespace server::http {

AnswerLine::Ticket AnswerLine::join(std::uint64_t claimed, std::uint64_t most) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Ticket ticket = next_++;
  places_.emplace(ticket, Place{claimed, most, 0});
  return ticket;
}

void AnswerLine::leave(Ticket ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = places_.find(ticket);
  if (it == places_.end()) return;
  waiting_.erase(ticket);
  places_.erase(it);
}

AnswerLine::Turn AnswerLine::turn(Ticket ticket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Turn turn;
  auto self = places_.find(ticket);
  if (self == places_.end() || places_.begin()->first == ticket) return turn;
  const Place& first = places_.begin()->second;
  const std::uint64_t needs = std::max(first.most, first.wanted);
  turn.keep_free = needs - std::min(first.claimed, needs);
  turn.behind_a_waiter = !waiting_.empty() && *waiting_.begin() < ticket;
  return turn;
}

void AnswerLine::note(Ticket ticket, std::uint64_t claimed) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = places_.find(ticket);
  if (it == places_.end()) return;
  it->second.claimed = claimed;
}

void AnswerLine::want(Ticket ticket, std::uint64_t wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = places_.find(ticket);
  if (it == places_.end()) return;
  it->second.wanted = wanted;
  if (wanted > 0) waiting_.insert(ticket);
  else waiting_.erase(ticket);
}

}  // namespace server::http
