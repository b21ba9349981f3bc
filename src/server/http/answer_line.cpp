#include "server/http/answer_line.h"

#include <algorithm>

namespace server::http {

AnswerLine::Ticket AnswerLine::join(std::uint64_t claimed, std::uint64_t most) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Ticket ticket = next_++;
  places_.emplace(ticket, Place{claimed, most, false});
  return ticket;
}

void AnswerLine::leave(Ticket ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  places_.erase(ticket);
}

AnswerLine::Turn AnswerLine::turn(Ticket ticket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Turn turn;
  if (places_.empty() || places_.begin()->first == ticket) return turn;
  const Place& first = places_.begin()->second;
  turn.keep_free = first.most - std::min(first.claimed, first.most);
  for (auto it = places_.begin(); it != places_.end() && it->first < ticket; ++it) {
    turn.behind_a_waiter = turn.behind_a_waiter || it->second.waiting;
  }
  return turn;
}

void AnswerLine::note(Ticket ticket, std::uint64_t claimed, bool waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = places_.find(ticket);
  if (it == places_.end()) return;
  it->second.claimed = claimed;
  it->second.waiting = waiting;
}

}  // namespace server::http
