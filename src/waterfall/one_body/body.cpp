/*
 * Collects a provider's reply into one string, taking pieces as they are ready and waiting only
 * when none is. Size is checked before bytes are added: the announced length first, then the
 * running total, with memory charged to the claim before it is reserved. Each wait races the body
 * against a timer, and cancellation is looked at before the race's result is judged. Every exit
 * closes the response.
 */
#include "waterfall/one_body/body.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dialects/readers.h"
#include "runtime/cancellation.h"
#include "waterfall/one_body/walk.h"

namespace waterfall::one_body {

namespace asio = boost::asio;

std::optional<std::uint64_t> announced_length(const upstream::network::Response& response) {
  std::optional<std::string_view> text = response.header("content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  // The whole value must be decimal digits that fit 64 bits: "12, 12" stops at the comma and
  // counts as no announcement, as does an overflowing number. The body is then read without room
  // made in advance.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

namespace {

using namespace asio::experimental::awaitable_operators;

errors::Failure stalled(std::string_view what) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::timeout,
                                            "provider did not finish the " + std::string(what) + " response in time");
  f.failover_eligible = true;
  return f;
}

errors::Failure broken(std::string_view what) {
  errors::Failure f = errors::Failure::make(
      errors::FailureClass::transport, "provider connection failed while sending the " + std::string(what) + " response");
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  return f;
}

}  // namespace

asio::awaitable<common::Expected<std::string, errors::Failure>> read_bounded_body(
    upstream::network::Response& response, Clock::time_point deadline, Clock::duration timeout,
    std::string_view what, jsonio::Claim* claim, std::string_view reply) {
  // Closes the response however the coroutine ends, be it a return, an exception or its frame
  // being destroyed.
  struct Closer {
    upstream::network::Response& r;
    ~Closer() { r.close(); }
  } closer{response};
  const std::optional<std::uint64_t> announced = announced_length(response);
  // Tested before the reservation below, so an oversized announcement costs no memory.
  if (announced && *announced > kReplyLimit) co_return common::unexpected(reply_limit_failure());

  if (reply.empty()) reply = what;
  // Stands in when the caller gives no claim, so the code below has one path for charging.
  jsonio::Claim unbounded;
  jsonio::Claim& room = claim != nullptr ? *claim : unbounded;
  std::string body;
  // Room made once: growing a large body step by step copies it over and
  // over on the loop.
  if (announced) {
    if (!room.cover(jsonio::string_bytes(*announced))) {
      co_return common::unexpected(dialects::reply_over_budget(reply, *announced));
    }
    body.reserve(static_cast<std::size_t>(*announced));
  }
  std::string piece;
  upstream::network::TransportError error;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    piece.clear();
    switch (response.try_take(piece, error)) {
      case upstream::network::BodyState::data:
        // The body never exceeds the limit, so the subtraction cannot wrap, whereas a sum might.
        // With 67,108,000 bytes held, 864 more are accepted and 865 are refused.
        if (piece.size() > kReplyLimit - body.size()) co_return common::unexpected(reply_limit_failure());
        // An announced length is only a hint: a body that outgrows it, or had none, gets its room
        // here. With 900 bytes in a capacity of 1000, a piece of 300 reserves 2000 and one of 1500
        // reserves 2400.
        if (body.size() + piece.size() > body.capacity()) {
          // Grown by doubling, as the string would, charged first; the old
          // room lives only while it is copied.
          const std::size_t grown = std::max(body.size() + piece.size(), 2 * body.capacity());
          if (!room.cover(jsonio::string_bytes(grown))) {
            co_return common::unexpected(dialects::reply_over_budget(reply, body.size() + piece.size()));
          }
          body.reserve(grown);
        }
        body += piece;
        continue;
      case upstream::network::BodyState::ended:
        co_return body;
      case upstream::network::BodyState::failed:
        co_return common::unexpected(broken(what));
      case upstream::network::BodyState::pending:
        // Leaves the switch only; the other cases return or loop again, so the wait below is
        // reached just when nothing is ready.
        break;
    }
    // Worked out afresh for each wait, so the timeout bounds a gap between pieces while the
    // deadline bounds the sum of the waits.
    const Clock::duration limit = wait_limit(timeout, deadline);
    if (limit <= Clock::duration::zero()) co_return common::unexpected(stalled(what));
    asio::steady_timer timer(executor, limit);
    // Cancelling the body wait loses no bytes, so it can race the timer.
    auto raced = co_await (response.wait_body() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A caller going away cancels both, whichever ends first: no stall of
    // the provider's.
    co_await runtime::unwind_if_cancelled();
    // Index 1 is the timer. If the body wait won, the loop goes round and try_take tells data, end
    // or failure apart.
    if (raced.index() == 1) co_return common::unexpected(stalled(what));
  }
}

}  // namespace waterfall::one_body
