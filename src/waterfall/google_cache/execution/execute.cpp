/*
 * Runs the explicit cache step as a chain of coroutines that share one deadline. execute filters
 * out rungs the step does not apply to, execute_at asks the control plane for a decision, and
 * use_ready or create_resource carries it out. The result is a rung copy with the cached payload,
 * an empty optional that leaves the rung as it was, or a failure. The provider is called only
 * after the control plane's resource prefix has been bound to the rung's endpoint.
 */
#include "waterfall/google_cache/execution/execute.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "bridge/bridge.h"
#include "jsonio/compact_json.h"
#include "waterfall/google_cache/names.h"
#include "waterfall/google_cache/provider/requests.h"
#include "waterfall/google_cache/records.h"

namespace waterfall::google_cache::execution {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::seconds;

namespace {

constexpr std::string_view kGeminiDialect = "gemini_generate_content";

Clock::duration time_left(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  // A deadline already passed gives zero rather than a negative duration, so callers can test for
  // zero.
  return deadline > now ? deadline - now : Clock::duration::zero();
}

boost::json::object call_identity(std::string_view request_id, const deployment_wire::DeploymentWire& rung) {
  boost::json::object args;
  args["request_id"] = request_id;
  args["deployment_id"] = rung.deployment_id;
  return args;
}

// Reports a renewal; the reply and any failure are ignored.
asio::awaitable<void> report_renewal(Clock::time_point deadline, ControlPlane& bridge,
                                     std::string_view request_id, const deployment_wire::DeploymentWire& rung,
                                     const RenewGrant& grant, const provider::Renewal& renewal) {
  boost::json::object args = call_identity(request_id, rung);
  args["operation_id"] = grant.operation_id;
  args["outcome"] = provider::name(renewal.outcome);
  if (renewal.outcome == provider::RenewOutcome::renewed && renewal.expire_time) {
    args["expire_time"] = *renewal.expire_time;
  }
  // The report gets at most two seconds, and less when the deadline is nearer, because its reply
  // changes nothing and should not use up the attempt's time.
  const Clock::time_point until = std::min(Clock::now() + seconds(2), deadline);
  (void)co_await callback(until, bridge, "renew_explicit_cache", jsonio::compact_json(args));
}

// The token-count limit: the time left less 3 s, at most 5 s.
Clock::duration count_limit(Clock::time_point deadline) {
  const Clock::duration left = time_left(deadline);
  if (left <= seconds(3)) return Clock::duration::zero();
  // With 10 s left the limit is 5 s, with 6 s left it is 3 s, and with 3 s or less it is zero and
  // create_resource declines, so the later steps keep some time.
  return std::min<Clock::duration>(left - seconds(3), seconds(5));
}

// The creation limit: the time left, and at most the rung's timeout capped
// at 300 s; zero when the rung's timeout is not a number above zero.
Clock::duration creation_limit(Clock::time_point deadline, double timeout_seconds) {
  if (!std::isfinite(timeout_seconds) || !(timeout_seconds > 0.0)) return Clock::duration::zero();
  // Taking the minimum while the value is still a double keeps a huge timeout from overflowing the
  // clock's duration type.
  const auto rung_limit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(timeout_seconds, 300.0)));
  return std::min(time_left(deadline), rung_limit);
}

asio::awaitable<Outcome> use_ready(Clock::time_point deadline,
                                   const upstream::network::UpstreamClient& client,
                                   const deployment_wire::DeploymentWire& rung, const CacheEndpoint& endpoint,
                                   std::string_view request_id, ControlPlane& bridge,
                                   const Preparation::Ready& ready) {
  if (auto left = ensure_remaining(deadline); !left) co_return common::unexpected(left.error());
  auto bound = bind_resource_prefix(endpoint, ready.resource_prefix);
  if (!bound) co_return common::unexpected(bound.error());
  // The overlay is built before any renewal, so a reply whose payload or resource name does not
  // fit fails without a provider call. Without a grant it is already the final answer.
  Outcome overlaid = overlay(rung, ready.payload, ready.resource_name, bound->resource_prefix,
                             ready.expires_at);
  if (!overlaid || !ready.renew) co_return overlaid;
  const RenewGrant& grant = *ready.renew;
  if (!*overlaid) {
    // Expiring anyway: the grant is reported unused and the provider is left alone.
    co_await report_renewal(deadline, bridge, request_id, rung, grant,
                            provider::Renewal{provider::RenewOutcome::failed, std::nullopt});
    co_return std::optional<deployment_wire::DeploymentWire>();
  }
  provider::Renewal renewal = co_await provider::renew_resource(
      client, rung, *bound, ready.resource_name, grant, ready.expires_at, deadline);
  co_await report_renewal(deadline, bridge, request_id, rung, grant, renewal);
  // The old expiry stands unless the renewal succeeded with a time that can be parsed.
  double effective = ready.expires_at;
  if (renewal.outcome == provider::RenewOutcome::renewed && renewal.expire_time) {
    if (std::optional<double> t = expiry_epoch(*renewal.expire_time)) effective = *t;
  }
  // Time has passed since overlay tested the expiry, so the margin is tested again: a resource
  // with 8 s left whose failed renewal and report took 4 s is dropped, while a renewed one is
  // judged by its new expiry.
  if (effective > epoch_now() + 5.0) co_return overlaid;
  co_return std::optional<deployment_wire::DeploymentWire>();
}

asio::awaitable<Outcome> create_resource(Clock::time_point deadline,
                                         const upstream::network::UpstreamClient& client,
                                         const deployment_wire::DeploymentWire& rung,
                                         const CacheEndpoint& endpoint,
                                         std::string_view request_id, ControlPlane& bridge,
                                         const Preparation::Create& order) {
  auto bound = bind_resource_prefix(endpoint, order.resource_prefix);
  if (!bound) co_return common::unexpected(bound.error());
  // The id ties the finish report to this order, so it must be present and within 256 bytes before
  // anything is sent to the provider.
  if (order.operation_id.empty() || order.operation_id.size() > 256) {
    co_return common::unexpected(internal());
  }
  // An order that does not fit is not a failure yet: it only keeps the provider from being called,
  // and the control plane still gets its finish report.
  const bool valid = valid_create(bound->url, order.url, order.payload, order.expires_at);

  bool declined = false;
  if (order.measure_tokens) {
    const Clock::duration limit = count_limit(deadline);
    if (!valid || limit <= Clock::duration::zero() || order.minimum_tokens == 0) {
      declined = true;
    } else {
      std::optional<std::uint64_t> count =
          co_await provider::count_tokens(client, rung, order.payload, Clock::now() + limit);
      // A count equal to the minimum is enough, while a count that could not be obtained declines
      // the creation.
      declined = !count || *count < order.minimum_tokens;
    }
  }
  provider::Creation creation;
  if (!declined) {
    const Clock::duration limit = creation_limit(deadline, rung.timeout_seconds);
    if (valid && limit > Clock::duration::zero()) {
      creation = co_await provider::create(client, rung, *bound, order.payload, order.expires_at,
                                           Clock::now() + limit);
    }
  }

  boost::json::object args = call_identity(request_id, rung);
  args["operation_id"] = order.operation_id;
  // Remains when the creation was not declined and yet no resource came back: an unfit order that
  // was not to be measured, a creation limit of zero, or a create call that returned none.
  std::string_view outcome = "unknown";
  if (declined) {
    outcome = "not_created";
  } else if (creation.created) {
    outcome = "ready";
  }
  args["outcome"] = outcome;
  if (creation.http_status) args["http_status"] = *creation.http_status;
  if (const std::optional<provider::Created>& created = creation.created) {
    args["name"] = created->name;
    args["expire_time"] = created->expire_time;
    if (created->create_time) args["create_time"] = *created->create_time;
    args["total_tokens"] = created->total_tokens;
  }
  // Unlike a renewal report, this one may wait until the deadline, because its reply carries the
  // payload to dispatch.
  auto reply = co_await callback(deadline, bridge, "finish_explicit_cache", jsonio::compact_json(args));
  if (!reply) co_return common::unexpected(reply.error());
  auto completion = read_completion(*reply);
  if (!completion) co_return common::unexpected(internal());
  if (auto left = ensure_remaining(deadline); !left) co_return common::unexpected(left.error());

  const auto* ready = std::get_if<Completion::Ready>(&completion->state);
  if (ready == nullptr) co_return std::optional<deployment_wire::DeploymentWire>();
  // A ready completion contradicts a creation that produced nothing; the test also guards the
  // dereferences of created below.
  if (!creation.created) co_return common::unexpected(internal());
  // The name comes from the provider's creation and the payload from the control plane; overlay
  // fails unless the payload names that same resource.
  Outcome overlaid = overlay(rung, ready->payload, creation.created->name, bound->resource_prefix,
                             ready->expires_at);
  // The first two tests skip a failure and an empty result, so the token count is set only on a
  // real rung copy.
  if (overlaid && *overlaid && rung.automatic_cache) {
    (*overlaid)->explicit_cache_write_tokens = creation.created->total_tokens;
  }
  co_return overlaid;
}

class BridgeControlPlane : public ControlPlane {
 public:
  explicit BridgeControlPlane(std::shared_ptr<bridge::Bridge> bridge) : bridge_(std::move(bridge)) {}
  asio::awaitable<common::Expected<std::string, errors::PublicError>> call(const char* method,
                                                                          std::string argument) override {
    co_return co_await bridge_->call(method, std::move(argument));
  }

 private:
  std::shared_ptr<bridge::Bridge> bridge_;
};

}  // namespace

std::shared_ptr<ControlPlane> bridge_control_plane(std::shared_ptr<bridge::Bridge> bridge) {
  // A null bridge gives a null control plane, which execute takes as a reason to skip the step.
  if (!bridge) return nullptr;
  return std::make_shared<BridgeControlPlane>(std::move(bridge));
}

asio::awaitable<common::Expected<std::string, errors::Failure>> callback(Clock::time_point deadline,
                                                                          ControlPlane& bridge,
                                                                          const char* method,
                                                                          std::string argument) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever side finishes first wins and the other is cancelled; index 1 means the timer won.
  // as_tuple returns the timer's error code as a value, so its cancellation does not throw.
  auto raced = co_await (bridge.call(method, std::move(argument)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return common::unexpected(internal());
  auto& reply = std::get<0>(raced);
  // A method that raised, or answered something other than text.
  if (!reply) co_return common::unexpected(internal());
  co_return std::move(*reply);
}

asio::awaitable<Outcome> execute_at(Clock::time_point deadline,
                                    const upstream::network::UpstreamClient& client,
                                    const deployment_wire::DeploymentWire& rung, const CacheEndpoint& endpoint,
                                    std::string_view request_id, ControlPlane& bridge) {
  if (auto left = ensure_remaining(deadline); !left) co_return common::unexpected(left.error());
  auto reply = co_await callback(deadline, bridge, "prepare_explicit_cache",
                                 jsonio::compact_json(call_identity(request_id, rung)));
  if (!reply) co_return common::unexpected(reply.error());
  auto preparation = read_preparation(*reply);
  if (!preparation) co_return common::unexpected(internal());
  if (const auto* ready = std::get_if<Preparation::Ready>(&preparation->state)) {
    co_return co_await use_ready(deadline, client, rung, endpoint, request_id, bridge, *ready);
  }
  if (const auto* order = std::get_if<Preparation::Create>(&preparation->state)) {
    co_return co_await create_resource(deadline, client, rung, endpoint, request_id, bridge, *order);
  }
  // There is nothing to use or create, so the rung goes out unchanged unless the deadline passed
  // in the meantime.
  if (auto left = ensure_remaining(deadline); !left) co_return common::unexpected(left.error());
  co_return std::optional<deployment_wire::DeploymentWire>();
}

// The shared pointer is taken by value and the endpoint is a local, so this coroutine's frame
// keeps both alive while execute_at borrows them across its suspensions.
asio::awaitable<Outcome> execute(Clock::time_point deadline,
                                 const upstream::network::UpstreamClient& client,
                                 const deployment_wire::DeploymentWire& rung, std::string_view request_id,
                                 std::shared_ptr<ControlPlane> bridge, bool skip) {
  if (!rung.explicit_cache || rung.dialect != kGeminiDialect || rung.upstream_body || skip || !bridge) {
    co_return std::optional<deployment_wire::DeploymentWire>();
  }
  std::optional<CacheEndpoint> endpoint = cache_endpoint(rung.url);
  if (!endpoint) co_return std::optional<deployment_wire::DeploymentWire>();
  co_return co_await execute_at(deadline, client, rung, *endpoint, request_id, *bridge);
}

}  // namespace waterfall::google_cache::execution
