#pragma once
// The bounded channel between a streaming route and the connection that
// writes its response: producers queue chunks (waiting for room, against a
// deadline), the connection drains them. Room is bounded in chunks and in
// bytes, so that a client that never reads holds a fixed amount beside what
// is being written to it; a chunk larger than the byte bound goes into an
// empty channel alone. The body ends when every sender is
// gone; it is aborted when a sender asks; producers see the channel closed
// once the client has gone.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace server::http {

// One piece of body: owned bytes, a static text, or a slice of a shared
// buffer (a stored answer many clients read at once); the last two are never
// copied, and a slice keeps its buffer alive.
class BodyChunk {
 public:
  BodyChunk() = default;
  BodyChunk(std::string bytes) : owned_(std::move(bytes)), view_(owned_) {}  // NOLINT
  static BodyChunk static_text(std::string_view text) {
    BodyChunk c;
    c.view_ = text;
    return c;
  }
  // `slice` lies within `*buffer`.
  static BodyChunk shared_slice(std::shared_ptr<const std::string> buffer, std::string_view slice) {
    BodyChunk c;
    c.shared_ = std::move(buffer);
    c.view_ = slice;
    return c;
  }
  BodyChunk(BodyChunk&& o) noexcept { *this = std::move(o); }
  BodyChunk& operator=(BodyChunk&& o) noexcept {
    bool is_owned = o.view_.data() == o.owned_.data();
    owned_ = std::move(o.owned_);
    shared_ = std::move(o.shared_);
    view_ = is_owned ? std::string_view(owned_) : o.view_;
    return *this;
  }
  std::string_view bytes() const { return view_; }

 private:
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
  std::string_view view_;
};

struct BodyChannelState;

class BodySender {
 public:
  explicit BodySender(std::shared_ptr<BodyChannelState> state);
  BodySender(const BodySender&);
  BodySender& operator=(const BodySender&) = delete;
  BodySender(BodySender&&) noexcept;
  ~BodySender();

  // Queues `chunk`, waiting for room until `deadline`. False (the chunk
  // dropped) when the client is gone, the deadline has passed, or the wait
  // outlasts it.
  boost::asio::awaitable<bool> send(BodyChunk chunk,
                                    std::chrono::steady_clock::time_point deadline);
  // Waits until a small chunk would be queued (or the client has gone),
  // at most until `deadline`: false when the deadline came first. A
  // producer that waits here before it makes its next chunk holds nothing
  // of it while the client does not read.
  boost::asio::awaitable<bool> room(std::chrono::steady_clock::time_point deadline);
  // Queues `chunk` when there is room now; never waits.
  bool try_send(BodyChunk chunk);
  bool is_closed() const;
  // Completes once the client has gone (the receiver closed the channel),
  // or quietly when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> closed();
  // Ends the body with an error: the client sees it broken off.
  void abort();

 private:
  std::shared_ptr<BodyChannelState> state_;
};

class BodyReceiver {
 public:
  explicit BodyReceiver(std::shared_ptr<BodyChannelState> state);
  ~BodyReceiver();
  BodyReceiver(const BodyReceiver&) = delete;
  BodyReceiver& operator=(const BodyReceiver&) = delete;

  enum class Status { chunk, end, aborted };
  // The next chunk, or the end of the body (every sender gone) or its abort.
  boost::asio::awaitable<Status> receive(BodyChunk& out);
  // The next chunk when one is queued now; never waits. False when none is
  // (nor when the body has ended or was aborted: `receive` tells those).
  bool try_receive(BodyChunk& out);
  // Whether the body has ended (every sender gone, not aborted) with no
  // chunk left to take; never waits.
  bool ended() const;
  // The client is gone: producers see the channel closed.
  void close();

 private:
  std::shared_ptr<BodyChannelState> state_;
};

inline constexpr std::size_t kBodyChannelCapacity = 64;
inline constexpr std::size_t kBodyChannelBytes = 64 * 1024;

std::pair<BodySender, std::shared_ptr<BodyReceiver>> make_body_channel(
    std::size_t capacity = kBodyChannelCapacity, std::size_t byte_capacity = kBodyChannelBytes);

// A whole body read from a shared buffer without copying it: every slice is
// queued at once and the body has ended. Slices are at most
// `kBodyChannelBytes` long, so that a transport which copies each chunk it
// takes (HTTP/2 does, into its frames' room) holds no more of it than of a
// stream's.
std::shared_ptr<BodyReceiver> shared_body(std::shared_ptr<const std::string> bytes);

}  // namespace server::http
