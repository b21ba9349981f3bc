// One attempt of the one-body ladders against a scripted provider: the
// 64 MiB reply limit at its edge (announced and streamed), the wait for
// each piece bounded by the rung's timeout, a connection that breaks, and
// the attempt-start argument.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "one_body_route/ladder.h"
#include "one_body_route/reply.h"
#include "route_images/ladder.h"
#include "run_time.h"
#include "upstream/network/client.h"
#include "waterfall/one_body/body.h"
#include "waterfall/one_body/walk.h"

namespace {

using namespace std::chrono_literals;
using errors::FailureClass;
using testing_support::FakeProvider;
using testing_support::ReplyStep;
using testing_support::RunTime;
using testing_support::ScriptedReply;

// Taken from the code under test, so the edge cases below move with the limit.
constexpr std::size_t kLimit = waterfall::one_body::kReplyLimit;

// Member order matters: the client is built on the runtime's executor, so `rt` comes first, and
// destruction in reverse order ends the client before the provider and the runtime.
struct Fixture {
  RunTime rt;
  FakeProvider provider;
  upstream::network::UpstreamClient client = [this] {
    auto c = upstream::network::UpstreamClient::build(rt.executor(), {});
    return std::move(*c);
  }();

  // Runs one dispatch against whatever reply was scripted last. The overall deadline of 30 s is
  // far beyond the rung timeouts used here (5, 2 and 0.2 s), so a timeout seen in a test is the
  // rung's.
  one_body_route::Dispatched attempt(double timeout_seconds = 5) {
    deployment_wire::DeploymentWire rung;
    rung.url = provider.url("/v1/images/generations");
    rung.idempotency_key = "idem";
    rung.upstream_payload = boost::json::object{{"model", "m"}};
    rung.timeout_seconds = timeout_seconds;
    return rt.run_value(
        one_body_route::dispatch(client, rung, std::chrono::steady_clock::now() + 30s, route_images::kImagesReply));
  }
};

void expect_failure(const one_body_route::Dispatched& d, FailureClass c, std::string_view message, bool retryable,
                    bool failover) {
  // ASSERT leaves only this helper, not the calling test; it keeps error() from being read on a
  // successful reply.
  ASSERT_FALSE(d.reply);
  EXPECT_EQ(d.reply.error().failure_class, c);
  EXPECT_EQ(d.reply.error().safe_message, message);
  EXPECT_EQ(d.reply.error().retryable_same_deployment, retryable);
  EXPECT_EQ(d.reply.error().failover_eligible, failover);
}

// The limit is inclusive: exactly kLimit bytes are accepted and one more is refused.
TEST(OneBodyDispatch, ReplyLimitAtItsEdge) {
  Fixture f;
  f.provider.script(ScriptedReply::of(200, std::string(kLimit, 'a')));
  auto exact = f.attempt();
  ASSERT_TRUE(exact.reply);
  EXPECT_EQ(exact.reply->size(), kLimit);
  EXPECT_TRUE(exact.head_arrived);

  f.provider.script(ScriptedReply::of(200, std::string(kLimit + 1, 'a')));
  auto announced = f.attempt();
  // An oversized reply is final: no retry on the same deployment and no failover.
  expect_failure(announced, FailureClass::malformed_response, "provider output exceeded the gateway response limit",
                 false, false);
  EXPECT_TRUE(announced.head_arrived);

  // A chunked reply announces no length, so the excess shows only as pieces arrive: the first
  // fills the limit and the single "b" breaks it.
  f.provider.script(ScriptedReply::chunked(200, {{0ms, std::string(kLimit, 'a')}, {0ms, "b"}}));
  expect_failure(f.attempt(), FailureClass::malformed_response, "provider output exceeded the gateway response limit",
                 false, false);
}

TEST(OneBodyDispatch, EachGapIsBoundedByTheRungTimeout) {
  Fixture f;
  // Each pause is 50 ms against a timeout of 2 s, so the pieces are joined into one body.
  f.provider.script(ScriptedReply::chunked(200, {{0ms, "{"}, {50ms, "\"a\":"}, {50ms, "1}"}}));
  auto slow_but_steady = f.attempt(2);
  ASSERT_TRUE(slow_but_steady.reply);
  EXPECT_EQ(*slow_but_steady.reply, "{\"a\":1}");

  // The first byte comes at once, then 1500 ms of silence exceed the 0.2 s timeout. Having begun
  // to answer does not exempt the provider, and the failure allows failover but no retry on the
  // same deployment.
  f.provider.script(ScriptedReply::chunked(200, {{0ms, "{"}, {1500ms, "}"}}));
  expect_failure(f.attempt(0.2), FailureClass::timeout, "provider did not finish the images response in time", false,
                 true);
}

TEST(OneBodyDispatch, BrokenConnectionAndRefusedOpening) {
  Fixture f;
  ScriptedReply cut;
  // The head promises 100 bytes, but only the 11 of `{"partial":` follow before the connection
  // closes.
  cut.steps.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":"});
  cut.close_after = true;
  f.provider.script(cut);
  auto broken = f.attempt();
  expect_failure(broken, FailureClass::transport, "provider connection failed while sending the images response",
                 true, true);
  EXPECT_TRUE(broken.head_arrived);

  f.provider.script(ScriptedReply::of(500, R"({"error":{"message":"boom"}})"));
  auto refused = f.attempt();
  ASSERT_FALSE(refused.reply);
  // The provider did answer with a head, but an error status leaves the flag unset; it is set for
  // the 200 replies above, even those that fail later.
  EXPECT_FALSE(refused.head_arrived);
}

TEST(OneBodyStartArgument, SixFailureKeys) {
  waterfall::StartArgument first;
  first.request_id = "r";
  first.raw_key = "k";
  first.failure_keys = waterfall::FailureKeys::one_body;
  // Absent values are written as explicit nulls, not left out.
  EXPECT_EQ(waterfall::start_argument(first),
            R"({"request_id":"r","raw_key":"k","attempt_ordinal":0,"current_depth":null,"failure":null})");
  errors::Failure f = one_body_route::malformed("images response is not JSON");
  f.provider_detail = "detail";
  // This and `customer_owned` are set to show that they stay out of the argument: only the six
  // keys expected below are written.
  f.retry_after_seconds = 3;
  f.customer_owned = true;
  waterfall::StartArgument after = first;
  after.attempt_ordinal = 1;
  after.current_depth = 2;
  // Held by pointer, so `f` must outlive the call that builds the argument.
  after.failure = &f;
  EXPECT_EQ(waterfall::start_argument(after),
            R"({"request_id":"r","raw_key":"k","attempt_ordinal":1,"current_depth":2,"failure":)"
            R"({"failure_class":"malformed_response","safe_message":"images response is not JSON",)"
            R"("retryable_same_deployment":false,"failover_eligible":true,"rejected_parameter":null,)"
            R"("provider_detail":"detail"}})");
}

}  // namespace
