#pragma once
// The messages a client sent while one of its requests was in flight,
// waiting their turn. Bounded so that a client cannot make the session hold
// more than a few frames behind the request it is serving.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace route_responses_ws {

// A data message of the WebSocket. Control frames never reach the session:
// the socket layer answers pings itself, and a close ends the reading.
enum class MessageKind : std::uint8_t { text, binary };

struct Message {
  MessageKind kind = MessageKind::text;
  std::string payload;
};

inline constexpr std::size_t kMaxPendingFrames = 8;
inline constexpr std::size_t kMaxPendingBytes = 67'108'864;

class PendingFrames {
 public:
  // Queues `message` and returns false, or refuses it (dropped, the queue
  // marked overflowed) and returns true.
  bool push(Message message);
  // The oldest queued message, its payload no longer counted.
  std::optional<Message> pop();

  bool overflowed() const { return overflowed_; }
  std::size_t size() const { return frames_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<Message> frames_;
  std::size_t bytes_ = 0;
  bool overflowed_ = false;
};

}  // namespace route_responses_ws
