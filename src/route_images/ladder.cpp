#include "route_images/ladder.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "bridge/bridge.h"
#include "dialects/readers.h"
#include "metrics/metrics.h"
#include "route_images/start_argument.h"
#include "settlement/guard/guard.h"
#include "upstream/network/client.h"
#include "upstream/open.h"
#include "waterfall/start_exchange.h"
#include "waterfall/successor.h"
#include "waterfall/walk/exchange.h"

namespace route_images {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using errors::Failure;
using errors::FailureClass;

namespace {

Failure too_large() {
  return Failure::make(FailureClass::malformed_response, std::string(dialects::kResponseLimitMessage));
}

Failure contract_failure() {
  return Failure::make(FailureClass::internal, std::string(waterfall::kWireContractFailed));
}

// An exact announced length above the reply limit.
bool announced_too_large(const upstream::network::Response& response) {
  std::optional<std::string_view> declared = response.header("content-length");
  if (!declared) return false;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  return ec == std::errc() && end == declared->data() + declared->size() && length > kReplyLimit;
}

}  // namespace

asio::awaitable<Dispatched> dispatch(const upstream::network::UpstreamClient& client,
                                     const waterfall::wire::DeploymentWire& rung, Clock::time_point deadline,
                                     const AttemptWords& words) {
  const Clock::duration attempt_timeout = waterfall::wire::bounded_duration(rung.timeout_seconds);
  // The rung's timeout bounds each wait; the request deadline bounds them all.
  auto wait_limit = [&] {
    const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
    return std::min(attempt_timeout, left);
  };
  Dispatched out;
  auto fail = [&out](Failure f) {
    out.reply = common::unexpected(std::move(f));
    return std::move(out);
  };
  auto opened = co_await upstream::open_stream(wait_limit(), client, rung.url, rung.headers, rung.idempotency_key,
                                               rung.upstream_payload, std::nullopt,
                                               dialects::Dialect::openai_compatible);
  if (!opened) co_return fail(std::move(opened.error()));
  upstream::network::Response response = std::move(*opened);
  out.head_arrived = true;
  if (announced_too_large(response)) co_return fail(too_large());

  std::string body;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::string chunk;
    upstream::network::TransportError error;
    switch (response.try_take(chunk, error)) {
      case upstream::network::BodyState::data:
        if (chunk.size() > kReplyLimit - body.size()) co_return fail(too_large());
        body += chunk;
        continue;
      case upstream::network::BodyState::ended:
        out.reply = std::move(body);
        co_return out;
      case upstream::network::BodyState::failed: {
        Failure f = Failure::make(FailureClass::transport, std::string(words.transport));
        f.retryable_same_deployment = true;
        f.failover_eligible = true;
        co_return fail(std::move(f));
      }
      case upstream::network::BodyState::pending:
        break;
    }
    const Clock::duration wait = wait_limit();
    bool expired = wait <= Clock::duration::zero();
    if (!expired) {
      asio::steady_timer timer(executor, wait);
      // Cancelling the body wait loses no bytes, so it races the timer.
      auto raced = co_await (response.wait_body() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      expired = raced.index() == 1;
      if (!expired && !std::get<0>(raced)) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      }
    }
    if (expired) {
      Failure f = Failure::make(FailureClass::timeout, std::string(words.timeout));
      f.failover_eligible = true;
      co_return fail(std::move(f));
    }
  }
}

asio::awaitable<common::Expected<Served, errors::PublicError>> run_one_body_ladder(
    Clock::time_point deadline, const server::AppState& state, const OneBodyAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, const AttemptWords& words, const CheckReply& check) {
  using Result = common::Expected<Served, errors::PublicError>;
  const auto& route = admission.route;
  const std::uint32_t total_cap = std::max<std::uint32_t>(admission.maximum_total_attempts, 1);
  const std::uint32_t same_cap = std::max<std::uint32_t>(admission.maximum_same_deployment_attempts, 1);
  std::vector<std::uint32_t> tries(route.size(), 0);
  std::uint32_t started = 0;
  std::optional<std::size_t> previous_depth;
  std::optional<Failure> last_failure;

  for (;;) {
    bridge::CallResult called = co_await state.bridge->call(
        "start_attempt", start_argument(admission.request_id, raw_key, started, previous_depth,
                                        last_failure ? &*last_failure : nullptr));
    if (!called) {
      guard.disarm_finalized();
      co_return Result(common::unexpected(std::move(called.error())));
    }
    jsonio::Result<waterfall::StartResponse> reply = waterfall::parse_start_response(*called);
    if (!reply || (!reply->exhausted && (!reply->attempt_id || !reply->route_depth))) {
      co_await guard.abandon(contract_failure());
      co_return Result(common::unexpected(errors::PublicError::internal_error()));
    }
    if (reply->exhausted) {
      guard.disarm_finalized();
      const Failure chosen = reply->failure         ? *reply->failure
                             : last_failure         ? *last_failure
                                                    : waterfall::exhausted_default_failure();
      errors::PublicError error = waterfall::public_error_of(chosen);
      error.known_unbilled = reply->known_unbilled;
      co_return Result(common::unexpected(std::move(error)));
    }
    if (*reply->route_depth >= route.size()) {
      guard.rebind(std::move(*reply->attempt_id));
      co_await guard.settle("failed", {}, std::nullopt, contract_failure(), true);
      co_return Result(common::unexpected(errors::PublicError::internal_error()));
    }

    const auto depth = static_cast<std::size_t>(*reply->route_depth);
    if (previous_depth == depth) metrics::METRICS.open_retries.fetch_add(1, std::memory_order_relaxed);
    guard.rebind(std::move(*reply->attempt_id));
    ++started;
    ++tries[depth];

    Dispatched attempt = co_await dispatch(*state.upstream, route[depth], deadline, words);
    std::optional<Failure> failure;
    if (attempt.reply) {
      ReplyCheck checked = check(*attempt.reply);
      if (checked) {
        guard.opened() = true;
        guard.dispatched() = true;
        co_return Served{std::move(checked->body), std::move(checked->usage), depth};
      }
      failure = std::move(checked.error());
    } else {
      failure = std::move(attempt.reply.error());
    }
    // A failure once the provider had answered: the request reached it.
    if (attempt.head_arrived) {
      guard.opened() = true;
      guard.dispatched() = true;
    }
    Failure boundary = Failure::boundary(*failure);
    const bool more = waterfall::successor::successor_possible(total_cap, same_cap, route, deadline, started,
                                                               tries[depth], depth, *failure, false);
    if (!co_await guard.settle("failed", {}, std::nullopt, boundary, !more)) {
      co_return Result(common::unexpected(errors::PublicError::internal_error()));
    }
    if (!more) co_return Result(common::unexpected(waterfall::public_error_of(boundary)));
    last_failure = std::move(failure);
    previous_depth = depth;
  }
}

asio::awaitable<common::Expected<Served, errors::PublicError>> run_ladder(
    Clock::time_point deadline, const server::AppState& state, const ImagesAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard) {
  // Named, not a temporary of the awaited call: it must outlive every
  // suspension of the ladder.
  const CheckReply check = [&admission](std::string_view reply) {
    return check_images_reply(reply, admission.item_count);
  };
  co_return co_await run_one_body_ladder(deadline, state, admission, raw_key, guard, kImagesWords, check);
}

}  // namespace route_images
