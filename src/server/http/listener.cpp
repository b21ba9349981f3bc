#include "server/http/listener.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "server/http/connection.h"

namespace server::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Listener::Impl {
  explicit Impl(const net::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  // The connections of the `serve` under way, once it has begun.
  std::shared_ptr<ServerContext> context;
};

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

namespace {

constexpr int kBacklog = 128;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct Resolution {
  std::vector<tcp::endpoint> endpoints;
  std::string error;  // set when the lookup itself failed
};

Resolution resolve(const std::string& host, std::uint16_t port) {
  Resolution out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // A name that exists nowhere yields no address at all.
    if (rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_ADDRFAMILY) out.error = gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen <= ep.capacity()) {
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out.endpoints.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

bool skippable_accept_error(const boost::system::error_code& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset;
}

}  // namespace

namespace {

net::awaitable<void> accept_loop(std::shared_ptr<Listener::Impl> impl,
                                 std::shared_ptr<ServerContext> context) {
  tcp::acceptor& acceptor = impl->acceptor;
  auto ex = co_await net::this_coro::executor;
  runtime::Loop* here = runtime::current_loop();
  while (acceptor.is_open()) {
    // Each connection lives on one loop for its whole life, the loops taken
    // in turn. One acceptor handing sockets out (rather than a listening
    // socket per loop) spreads connections evenly whatever their addresses,
    // works with an ephemeral port, and closing it at shutdown drops no
    // connection waiting in a second backlog.
    // Off a run time (a context several threads run) a strand keeps each
    // connection to one thread at a time.
    net::any_io_executor home = here ? net::any_io_executor(here->owner().next_loop().executor())
                                     : net::any_io_executor(net::make_strand(ex));
    auto [ec, socket] = co_await acceptor.async_accept(home, kTuple);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      if (skippable_accept_error(ec)) continue;
      // Out of descriptors and the like: an idle connection makes room if
      // there is one, else the system is given a moment.
      const bool shed = context->connections.shed_past(0);
      net::steady_timer pause(ex, shed ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(home, serve_connection(std::move(socket), context), net::detached);
  }
}

}  // namespace

net::awaitable<common::Expected<std::unique_ptr<Listener>, std::string>> Listener::bind(
    std::string host, std::uint16_t port) {
  Resolution resolution;
  std::function<void()> lookup = [&] { resolution = resolve(host, port); };
  co_await runtime::wait_blocking(std::move(lookup));
  if (!resolution.error.empty()) co_return common::unexpected(resolution.error);
  if (resolution.endpoints.empty()) {
    co_return common::unexpected(std::string("could not resolve to any address"));
  }
  auto ex = co_await net::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  boost::system::error_code last;
  for (const tcp::endpoint& ep : resolution.endpoints) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) {
      impl->acceptor = std::move(acceptor);
      co_return std::unique_ptr<Listener>(new Listener(std::move(impl)));
    }
    last = ec;
  }
  co_return common::unexpected(last.message());
}

std::uint16_t Listener::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

net::awaitable<void> Listener::serve(std::shared_ptr<const Router> router,
                                     std::function<net::awaitable<void>()> stop,
                                     ServerLimits limits,
                                     std::shared_ptr<BodyBytes> body_bytes) {
  auto context = std::make_shared<ServerContext>();
  context->router = std::move(router);
  context->limits = limits;
  context->connections.set_high_water(limits.connection_high_water != 0 ? limits.connection_high_water
                                                                         : connection_high_water());
  context->body_bytes = std::move(body_bytes);
  impl_->context = context;
  auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, accept_loop(impl_, context), net::detached);
  co_await stop();
  close();
  context->connections.stop_all();
  co_await context->connections.wait_empty();
}

net::awaitable<void> Listener::closed() {
  std::shared_ptr<ServerContext> context = impl_->context;
  if (!context) co_return;
  co_await context->connections.wait_empty();
}

}  // namespace server::http
