/*
 * Turns the two ways of asking for a stop, a process signal and the stop flag, into something
 * coroutines can await. `watch_signals` must run first: it starts a background wait on the signal
 * descriptor that sets a shared event. `shutdown_requested` then waits for that event or the flag,
 * and several waiters can share the one event.
 */
#include "gateway/shutdown.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gateway {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<common::Expected<common::Ok, std::string>> watch_signals(
    int signal_fd, std::shared_ptr<runtime::Event> signalled) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A descriptor of its own: the listener keeps and closes the original.
  int fd = ::dup(signal_fd);
  if (fd < 0) co_return common::unexpected(std::string(std::strerror(errno)));
  auto pipe = std::make_shared<boost::asio::posix::stream_descriptor>(ex);
  boost::system::error_code ec;
  pipe->assign(fd, ec);
  // A failed assign leaves the descriptor unowned, so it is closed by hand here.
  if (ec) {
    ::close(fd);
    co_return common::unexpected(ec.message());
  }
  // The detached wait outlives this call, so it shares ownership of the descriptor and the event.
  boost::asio::co_spawn(
      ex,
      [pipe, signalled]() -> boost::asio::awaitable<void> {
        // This waits for readability and reads nothing, so the data stays in the pipe.
        auto [wait_ec] = co_await pipe->async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            boost::asio::as_tuple(boost::asio::use_awaitable));
        // A failed or cancelled wait must not pass for a stop.
        if (!wait_ec) signalled->set();
      },
      boost::asio::detached);
  co_return common::Ok{};
}

boost::asio::awaitable<void> shutdown_signal(const std::shared_ptr<runtime::Event>& signalled) {
  co_await signalled->wait();
}

namespace {

boost::asio::awaitable<void> flag_set(StopFlag::Receiver receiver) {
  auto event = std::make_shared<runtime::Event>();
  // The subscription is held in the coroutine frame until the wait ends.
  auto subscription = receiver.subscribe([event] { event->set(); });
  co_await event->wait();
}

}  // namespace

boost::asio::awaitable<void> shutdown_requested(std::shared_ptr<runtime::Event> signalled,
                                                std::optional<StopFlag::Receiver> receiver) {
  if (!receiver) {
    co_await shutdown_signal(signalled);
    co_return;
  }
  // The first to finish cancels the other.
  co_await (shutdown_signal(signalled) || flag_set(*receiver));
}

}  // namespace gateway
