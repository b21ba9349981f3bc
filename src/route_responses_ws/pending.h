#pragma once
// The messages a client sent while one of its requests was in flight,
// waiting their turn. Bounded so that a client cannot make the session hold
// more than a few frames behind the request it is serving.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace route_responses_ws {

// A data message of the WebSocket. Control frames never reach the session:
// the socket layer answers pings itself, and a close ends the reading.
enum class MessageKind : std::uint8_t { text, binary };

struct Message {
  MessageKind kind = MessageKind::text;
  std::string payload;
  // The payload could not be counted against the process's bound while it
  // waited: it was dropped, and the frame is answered as over the budget.
  bool over_budget = false;
};

// What keeps a queued payload counted while it waits; given back when it
// ends.
class QueuedCharge {
 public:
  virtual ~QueuedCharge() = default;
};

// Where queued payloads are counted: the process's bound on the bodies its
// requests hold, as a frame being served is.
class QueueBudget {
 public:
  virtual ~QueueBudget() = default;
  // The charge of a payload of `bytes`; none when it does not fit.
  virtual std::unique_ptr<QueuedCharge> charge(std::size_t bytes) = 0;
};

inline constexpr std::size_t kMaxPendingFrames = 8;
inline constexpr std::size_t kMaxPendingBytes = 67'108'864;

class PendingFrames {
 public:
  // `budget` (none: queued payloads are bounded by the queue alone)
  // outlives the queue.
  explicit PendingFrames(QueueBudget* budget = nullptr) : budget_(budget) {}

  // Queues `message` and returns false, or refuses it (dropped, the queue
  // marked overflowed) and returns true. A message whose payload the budget
  // cannot hold is queued without it, marked `over_budget`.
  bool push(Message message);
  // The oldest queued message, its payload no longer counted.
  std::optional<Message> pop();

  bool overflowed() const { return overflowed_; }
  std::size_t size() const { return frames_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Queued {
    Message message;
    std::size_t bytes = 0;
    std::unique_ptr<QueuedCharge> charge;
  };
  QueueBudget* budget_;
  std::deque<Queued> frames_;
  std::size_t bytes_ = 0;
  bool overflowed_ = false;
};

}  // namespace route_responses_ws
