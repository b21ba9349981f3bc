#pragma once
// The WebSocket of one session. A Beast read must never be cancelled (the
// stream is unusable after), yet the session races the next message against
// its own work; so one read is always pending in a reader task that hands
// each message over a one-slot channel, and it is the channel that is raced.
// Writes go one at a time, each bounded by its progress and the deadline
// it is given.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "route_responses_ws/handshake_stream.h"
#include "route_responses_ws/pending.h"
#include "server/http/limits.h"

namespace route_responses_ws {

using Clock = std::chrono::steady_clock;
using WebSocket = boost::beast::websocket::stream<HandshakeStream>;

// The largest message the session reads: a longer one is a read error.
inline constexpr std::size_t kMaxMessageBytes = 67'108'864;
// A frame's send is bounded as every write to a client is: cut when none
// of its bytes has gone for the write bound once the session's sends are
// behind the floor rate (`server::http::kWriteMinRate`, their lead spent),
// or when they fall its allowance over `kWriteRateWindow` of their waiting
// behind it, and at the frame deadline. A bound of a few seconds a frame
// would cut a closing frame the size of the whole answer going to a reader
// at the floor; this way a client that keeps reading above the floor,
// however its kernel spaces what it tells of its reading, gets it whole.
inline server::http::WritePace send_pace() {
  return server::http::WritePace{server::http::kWriteRateWindow, server::http::kWriteMinRate,
                                 server::http::kWriteRateWindow, server::http::kWriteLead};
}
// How long the going-away frame of a stopping session may take.
inline constexpr std::chrono::seconds kSendBound = std::chrono::seconds(5);

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
};
// A text message the sender keeps until `send` returns: written from where
// it lies, not copied.
struct LentText {
  std::string_view text;
};
// A text message, or the close frame that ends the session.
using Outgoing = std::variant<std::string, LentText, CloseFrame>;

class Socket {
 public:
  // Takes an open (accepted) WebSocket and starts reading it; its sends go
  // at `pace` (the send bound and the floor rate unless told otherwise).
  explicit Socket(WebSocket ws, server::http::WritePace pace = send_pace());
  // Closes the connection; the reader task ends on its own.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The next data message, or none once the client closed, left or broke
  // the protocol. Cancelling the wait loses nothing: the message stays for
  // the next call.
  boost::asio::awaitable<std::optional<Message>> receive();
  // Sends and flushes one message within the send bound and before
  // `deadline`; true when it failed (cut, the deadline passed first or the
  // connection broke), after which the connection is closed.
  boost::asio::awaitable<bool> send(Outgoing message, Clock::time_point deadline);
  // The answer the next frames belong to (its request id, if known): a cut
  // send's line names it and the bytes sent since.
  void answering(std::string request_id);

  // The answer begun by `answering`, while its frames go out: dropped
  // unended with the frames that send it (the run time's teardown, at a
  // stop whose graces ended while its client still read it), it is cut by
  // the stop, with its line and count.
  struct Impl;
  class AnswerUnderWay {
   public:
    explicit AnswerUnderWay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    AnswerUnderWay(const AnswerUnderWay&) = delete;
    AnswerUnderWay& operator=(const AnswerUnderWay&) = delete;
    ~AnswerUnderWay();
    // Its frames ended, sent or not, while the run time was there.
    void ended() { impl_.reset(); }

   private:
    std::shared_ptr<Impl> impl_;
  };
  AnswerUnderWay under_way() const { return AnswerUnderWay(impl_); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace route_responses_ws
