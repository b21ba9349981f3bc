/*
 * Turns a host into addresses in up to three steps: a literal is parsed in place, a name goes
 * through getaddrinfo on the blocking executor, and the public variant then judges the complete
 * list. The answer crosses from the pool thread to the awaiting coroutine through a channel that
 * both sides own. Failures travel as ResolveError values in the result.
 */
#include "upstream/network/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/network/address.h"

namespace upstream::network {

namespace asio = boost::asio;

namespace {

ResolveResult system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &res);
  if (rc != 0) {
    ResolveError e;
    e.code = std::make_error_code(std::errc::host_unreachable);
    // EAI_SYSTEM leaves the real cause in errno, so it is read before another call can overwrite
    // it.
    e.message = rc == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(rc);
    return common::unexpected(std::move(e));
  }
  Addresses out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id is kept because a link-local address is ambiguous without its interface.
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

using Answer = std::shared_ptr<ResolveResult>;
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

}  // namespace

asio::any_io_executor default_blocking_executor() {
  // Never destroyed: a lookup still running at exit must not hold up the
  // process.
  static auto* pool = new asio::thread_pool(4);
  return pool->get_executor();
}

asio::awaitable<ResolveResult> SystemResolver::resolve(std::string host) const {
  boost::system::error_code ec;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  auto literal = asio::ip::make_address(bare, ec);
  if (!ec) co_return Addresses{literal};

  auto ex = co_await asio::this_coro::executor;
  // Room for one answer lets the pool thread deliver without blocking, even before the receive has
  // begun; shared ownership keeps the channel alive if the waiter has gone.
  auto channel = std::make_shared<AnswerChannel>(ex, 1);
  asio::post(blocking_, [channel, host = std::move(host)] {
    auto answer = std::make_shared<ResolveResult>(system_lookup(host));
    channel->try_send(boost::system::error_code{}, std::move(answer));
  });
  auto [wait_ec, answer] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (wait_ec || !answer) {
    co_return common::unexpected(
        ResolveError{std::make_error_code(std::errc::operation_canceled), "lookup abandoned"});
  }
  co_return std::move(*answer);
}

ResolveResult PublicResolver::judge(ResolveResult inner) {
  if (!inner) return inner;
  // An empty list starts as false, since the loop alone would let it pass.
  bool all_public = !inner->empty();
  for (const auto& a : *inner) {
    // One failing address among several refuses the name; the list is not filtered down to the
    // public ones.
    if (!public_address(a)) all_public = false;
  }
  if (!all_public) {
    return common::unexpected(ResolveError{std::make_error_code(std::errc::permission_denied),
                                           std::string(kPublicDnsMessage)});
  }
  return inner;
}

asio::awaitable<ResolveResult> PublicResolver::resolve(std::string host) const {
  co_return judge(co_await inner_.resolve(std::move(host)));
}

}  // namespace upstream::network
