#pragma once
// The bare servers of the benchmarks: one io_context per thread, each with
// its own SO_REUSEPORT listener on 127.0.0.1, every accepted connection a
// coroutine on the loop that accepted it, until SIGTERM or SIGINT.

#include <sys/socket.h>

#include <csignal>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace road {

// `session(socket)` returns the connection's awaitable. Returns when a
// signal stopped the loops.
template <class Session>
void serve_on_loops(unsigned short port, std::size_t loops, Session session) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  for (std::size_t i = 0; i < loops; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    auto a = std::make_unique<tcp::acceptor>(*contexts.back());
    a->open(ep.protocol());
    int one = 1;
    ::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind(ep);
    a->listen(4096);
    net::co_spawn(
        *contexts.back(),
        [&acceptor = *a, session]() -> net::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
            if (ec == net::error::operation_aborted) co_return;
            if (ec) continue;
            socket.set_option(tcp::no_delay(true), ec);
            net::co_spawn(acceptor.get_executor(), session(std::move(socket)), net::detached);
          }
        },
        net::detached);
    acceptors.push_back(std::move(a));
  }
  net::signal_set signals(*contexts.front(), SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) {
    for (auto& c : contexts) c->stop();
  });
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  for (auto& t : threads) t.join();
}

}  // namespace road
