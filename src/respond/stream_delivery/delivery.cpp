#include "respond/stream_delivery/delivery.h"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event.h"

namespace respond {

boost::asio::awaitable<bool> send_bounded(server::http::BodySender& sender,
                                          server::http::BodyChunk chunk, Deadline deadline) {
  co_return co_await sender.send(std::move(chunk), deadline);
}

}  // namespace respond

namespace respond::stream_delivery {

namespace {

using Clock = std::chrono::steady_clock;

// The one pull in flight: its task fills `result` and sets `done`, also
// when it ends by cancellation.
struct PendingPull {
  runtime::Event done;
  std::optional<relay::Pulled> result;
  boost::asio::cancellation_signal cancel;
};

struct SetDone {
  std::shared_ptr<PendingPull> pending;
  ~SetDone() { pending->done.set(); }
};

Next answer(relay::Pulled& pulled) {
  if (!pulled) return std::move(pulled.error());
  if (!*pulled) return RelayEnd{};
  return std::move(**pulled);
}

Next answer(PendingPull& pending) {
  if (!pending.result) return RelayEnd{};
  return answer(*pending.result);
}

boost::asio::awaitable<Next> ready(Next next) { co_return next; }

}  // namespace

boost::asio::awaitable<bool> Delivery::send(server::http::BodyChunk chunk, Deadline deadline) {
  const bool lease = replay_lease_held_;
  server::http::BodySender& sender = sender_;
  if (lease && sender.is_closed()) co_return true;
  const bool queued = co_await send_bounded(sender, std::move(chunk), deadline);
  if (queued) {
    last_send_ = Clock::now();
    co_return true;
  }
  co_return lease && sender.is_closed();
}

void Delivery::heartbeat() {
  if (!sender_.is_closed()) sender_.try_send(server::http::BodyChunk::static_text(kKeepAlive));
  last_send_ = Clock::now();
}

// Not a coroutine: a frame of its own would stay alive for every wait.
boost::asio::awaitable<Next> Delivery::next(relay::UpstreamRelay& relay, Deadline deadline,
                                            Clock::duration idle, Clock::time_point started) {
  // What is in hand is answered at once, so that the frames of events
  // received together are queued together and leave in one write; only a
  // wait gets a pull task of its own. The client leaving still comes first.
  if (replay_lease_held_ || !sender_.is_closed()) {
    if (std::optional<relay::Pulled> pulled = relay.next_in_hand(deadline, idle, started)) {
      if (Clock::now() - last_send_ >= kKeepAliveInterval) heartbeat();
      return ready(answer(*pulled));
    }
  }
  return next_from([&relay, deadline, idle, started] { return relay.next_event(deadline, idle, started); });
}

boost::asio::awaitable<Next> Delivery::next_from(Pull pull) {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool watch_client = !replay_lease_held_;
  if (watch_client && sender_.is_closed()) co_return ClientGone{};
  auto executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<PendingPull>();
  boost::asio::co_spawn(
      executor,
      [pending, pull = std::move(pull)]() -> boost::asio::awaitable<void> {
        SetDone set_done{pending};
        pending->result.emplace(co_await pull());
      },
      boost::asio::bind_cancellation_slot(pending->cancel.slot(), boost::asio::detached));

  for (;;) {
    auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if ((watch_client && sender_.is_closed()) ||
        (cancelled != boost::asio::cancellation_type::none && !pending->done.is_set())) {
      // Drop the pull and wait for its task, which still uses the relay.
      pending->cancel.emit(boost::asio::cancellation_type::terminal);
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await pending->done.wait();
      co_return ClientGone{};
    }
    if (pending->done.is_set()) co_return answer(*pending);
    if (Clock::now() - last_send_ >= kKeepAliveInterval) heartbeat();

    boost::asio::steady_timer timer(executor, last_send_ + kKeepAliveInterval);
    auto tick = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (watch_client) {
      co_await (sender_.closed() || pending->done.wait() || std::move(tick));
    } else {
      co_await (pending->done.wait() || std::move(tick));
    }
    // Whichever finished first, the preference is fixed: the client leaving,
    // then the relay's answer, then the keep-alive.
    if (watch_client && sender_.is_closed()) continue;
    if (pending->done.is_set()) continue;
    if (Clock::now() >= last_send_ + kKeepAliveInterval) heartbeat();
  }
}

}  // namespace respond::stream_delivery
