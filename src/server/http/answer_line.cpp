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
  places_.erase(ticket);
}

std::uint64_t AnswerLine::keep_free(Ticket ticket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (places_.empty() || places_.begin()->first == ticket) return 0;
  const Place& first = places_.begin()->second;
  const std::uint64_t needs = std::max(first.most, first.wanted);
  return needs - std::min(first.claimed, needs);
}

void AnswerLine::note(Ticket ticket, std::uint64_t claimed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = places_.find(ticket); it != places_.end()) it->second.claimed = claimed;
}

void AnswerLine::want(Ticket ticket, std::uint64_t wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = places_.find(ticket); it != places_.end()) it->second.wanted = wanted;
}

}  // namespace server::http
