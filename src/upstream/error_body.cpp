/*
 * Collects an error body by alternating try_take, which never waits, with a wait that races the
 * body signal against a timer. The timer is set once, so the budget covers the whole body and not
 * each chunk.
 */
#include "upstream/error_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jsonio/reader.h"
#include "runtime/cancellation.h"

namespace upstream {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<std::optional<std::string>> bounded_error_body(
    network::Response& response, std::chrono::steady_clock::duration budget, std::size_t limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(budget);
  std::string body;
  for (bool reading = true; reading;) {
    std::string chunk;
    network::TransportError error;
    switch (response.try_take(chunk, error)) {
      case network::BodyState::data:
        // Tested before appending, so body never outgrows the limit; exactly limit bytes still
        // pass.
        if (body.size() + chunk.size() > limit) co_return std::nullopt;
        body += chunk;
        continue;
      case network::BodyState::ended:
      case network::BodyState::failed:
        reading = false;
        continue;
      case network::BodyState::pending:
        break;
    }
    // Reached only when nothing is buffered, so bytes already here are taken even after the budget
    // has run out.
    if (deadline.expiry() <= std::chrono::steady_clock::now()) co_return std::nullopt;
    auto woke = co_await (response.wait_body() ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A caller going away unwinds as a cancellation, not as an unread body.
    co_await runtime::unwind_if_cancelled();
    if (woke.index() == 1) co_return std::nullopt;
  }
  // Checked on the whole body, since a chunk may end inside a multi-byte character.
  if (!jsonio::valid_utf8(body)) co_return std::nullopt;
  co_return body;
}

}  // namespace upstream
