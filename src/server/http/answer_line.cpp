#include "server/http/answer_line.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace server::http {

void AnswerLine::publish() {
  if (places_.empty()) {
    first_.store(kNone);
    first_needs_.store(0);
  } else {
    // The first is published before its holding is read: a note of the
    // first's that this read misses sees it first, and publishes again. A
    // turn that reads the new first with the old room reads a little more
    // or less room for one charge.
    first_.store(places_.begin()->first);
    const Place& first = places_.begin()->second;
    const std::uint64_t needs = std::max(first.most, first.wanted);
    first_needs_.store(needs - std::min(first.claimed.load(), needs));
  }
  first_waiter_.store(waiting_.empty() ? kNone : *waiting_.begin());
}

AnswerLine::Ticket AnswerLine::join(std::uint64_t claimed, std::uint64_t most) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t order = next_++;
  // Orders are never reused, so the place is always new.
  const auto it = places_.emplace(std::piecewise_construct, std::forward_as_tuple(order), std::forward_as_tuple()).first;
  it->second.claimed.store(claimed);
  it->second.most = most;
  if (places_.begin() == it) publish();
  return Ticket{order, &it->second};
}

void AnswerLine::leave(Ticket ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = places_.find(ticket.order);
  if (it == places_.end()) return;
  const bool was_first = places_.begin() == it;
  const bool waited = waiting_.erase(ticket.order) > 0;
  places_.erase(it);
  if (was_first || waited) publish();
}

AnswerLine::Turn AnswerLine::turn(Ticket ticket) const {
  Turn turn;
  const std::uint64_t first = first_.load();
  if (first == kNone || first >= ticket.order) return turn;
  turn.keep_free = first_needs_.load();
  turn.behind_a_waiter = first_waiter_.load() < ticket.order;
  return turn;
}

void AnswerLine::note(Ticket ticket, std::uint64_t claimed) {
  // Stored before the first is read: a place made first meanwhile either
  // has this read by the publishing, or is seen first here and publishes.
  ticket.place->claimed.store(claimed);
  if (first_.load() != ticket.order) return;
  std::lock_guard<std::mutex> lock(mutex_);
  publish();
}

void AnswerLine::want(Ticket ticket, std::uint64_t wanted) {
  // Only the ticket's holder writes what it wants: a charge that did not
  // wait reads it unlocked, and takes no lock.
  if (ticket.place->wanted == wanted) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ticket.place->wanted = wanted;
  if (wanted > 0) waiting_.insert(ticket.order);
  else waiting_.erase(ticket.order);
  publish();
}

}  // namespace server::http
