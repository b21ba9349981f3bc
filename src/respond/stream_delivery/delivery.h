#pragma once
// The client side of a stream task: waits for the next relay event while
// watching the client and keeping the connection alive, and sends chunks
// against a deadline. Every send of a stream goes through `send_bounded`.

#include <chrono>
#include <functional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/failure.h"
#include "events/event.h"
#include "relay/upstream_relay.h"
#include "server/http/body_channel.h"

namespace respond {

using Deadline = std::chrono::steady_clock::time_point;

// Queues `chunk`, waiting for room at most until `deadline`: true when it was
// queued; false (the chunk dropped) when the deadline has passed, the wait
// outlasts it, or the client is gone.
boost::asio::awaitable<bool> send_bounded(server::http::BodySender& sender,
                                          server::http::BodyChunk chunk, Deadline deadline);

}  // namespace respond

namespace respond::stream_delivery {

// A comment line that clients ignore; sent after each second of silence.
inline constexpr std::string_view kKeepAlive = ": keepalive\n\n";
inline constexpr std::chrono::seconds kKeepAliveInterval{1};

// The relay has no more events.
struct RelayEnd {
  bool operator==(const RelayEnd&) const = default;
};
// The client went away (reported only while no replay lease is held).
struct ClientGone {
  bool operator==(const ClientGone&) const = default;
};
using Next = std::variant<events::Event, errors::Failure, RelayEnd, ClientGone>;

// One pull of the relay; the delivery keeps it pending across keep-alives.
using Pull = std::function<boost::asio::awaitable<relay::Pulled>()>;

class Delivery {
 public:
  // `started` is the task's start; `replay_lease_held` keeps the stream
  // running without a client so that its replay entry can be published.
  Delivery(std::chrono::steady_clock::time_point started, server::http::BodySender sender,
           bool replay_lease_held)
      : last_send_(started), sender_(std::move(sender)), replay_lease_held_(replay_lease_held) {}

  // True when the stream may go on: the chunk was queued, or the client has
  // left while a replay lease keeps the stream running.
  boost::asio::awaitable<bool> send(server::http::BodyChunk chunk, Deadline deadline);
  // Queues the keep-alive comment when there is room now; never waits.
  void heartbeat();
  // The relay's next event, failure or end, or client gone. `deadline`,
  // `idle` and `started` are the relay's read limits.
  boost::asio::awaitable<Next> next(relay::UpstreamRelay& relay, Deadline deadline,
                                    std::chrono::steady_clock::duration idle,
                                    std::chrono::steady_clock::time_point started);
  // As `next`, with any pull of the next relay answer. The pull runs in its
  // own task so that a keep-alive never cancels it; it is dropped only when
  // the client has gone, and `next_from` returns only once it has ended.
  // The pull task shares the caller's executor, which must run one handler
  // at a time (a loop of the run time, or a strand).
  boost::asio::awaitable<Next> next_from(Pull pull);

  std::chrono::steady_clock::time_point last_send() const { return last_send_; }
  server::http::BodySender& sender() { return sender_; }

 private:
  std::chrono::steady_clock::time_point last_send_;
  server::http::BodySender sender_;
  bool replay_lease_held_;
};

}  // namespace respond::stream_delivery
