#pragma once
// Whole answers gathered at once take the process's room in turns. An answer
// grows after its request was let in, and many growing together would reach
// the bound together and all fail, though each fits alone. So the first in
// line may take any room there is; one behind it takes room only while what
// the first may still need stays free (its declared most, or what it waits
// for when it asked past that), and, unless it is small beside the bound,
// only while none ahead of it waits. The first can then always finish on
// room that requests outside the line give back by their deadlines, and the
// next is first after it: larger answers take their turns in the order they
// began, while a small one goes ahead of those that wait, never into the
// room the first still needs.
//
// Every charge of a streamed answer asks its turn and notes what it holds,
// a thousand streams at once round the loop threads: the line publishes
// what a turn reads (the first, the room it still needs, the first waiter)
// so that asking and noting take no lock but the first's own notes; joining,
// leaving and waiting take it.

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace server::http {

// An answer that holds no more than this share of the bound is small.
inline constexpr std::uint64_t kSmallAnswerShare = 256;

class AnswerLine {
 public:
  struct Place;
  // A place in the line: its order, and the place itself (kept until it
  // leaves).
  struct Ticket {
    std::uint64_t order = 0;
    Place* place = nullptr;
  };

  // Joins the line behind everyone in it, holding `claimed` and able to
  // need up to `most`.
  Ticket join(std::uint64_t claimed, std::uint64_t most);
  void leave(Ticket ticket);

  struct Turn {
    // Room to leave free for the first in line (none for the first).
    std::uint64_t keep_free = 0;
    // One ahead of it waits for room (never so for the first).
    bool behind_a_waiter = false;
  };
  Turn turn(Ticket ticket) const;
  // What the ticket holds now.
  void note(Ticket ticket, std::uint64_t claimed);
  // What the ticket waits to hold (0: it does not wait).
  void want(Ticket ticket, std::uint64_t wanted);

  struct Place {
    std::atomic<std::uint64_t> claimed{0};
    std::uint64_t most = 0;
    std::uint64_t wanted = 0;
  };

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  // Publishes what a turn reads, under the lock.
  void publish();

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Place> places_;
  // The places that wait.
  std::set<std::uint64_t> waiting_;
  std::uint64_t next_ = 0;
  // What `publish` wrote: the first's order (kNone: none), the room it may
  // still need, and the first waiter's order (kNone: none).
  std::atomic<std::uint64_t> first_{kNone};
  std::atomic<std::uint64_t> first_needs_{0};
  std::atomic<std::uint64_t> first_waiter_{kNone};
};

}  // namespace server::http
