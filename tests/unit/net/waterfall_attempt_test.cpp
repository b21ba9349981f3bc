// The ladder walk with real attempts: a scripted control plane behind the
// bridge and scripted providers on 127.0.0.1. What each attempt asks the
// control plane and sends upstream, fail-over, commit, and the one reopen
// without logprobs the gateway injected for capture.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "waterfall/logprob_refusals.h"
#include "net/fake_provider.h"
#include "net/relay_support.h"
#include "net/waterfall_support.h"
#include "waterfall/attempt/run.h"
#include "waterfall/walk/acquire.h"

namespace {

using testing_support::FakeProvider;
using testing_support::PlaneCall;
using testing_support::ScriptedReply;
using testing_support::sse_step;
using deployment_wire::DeploymentWire;
using namespace std::chrono_literals;

// Lets all output through unasked, so that the walk tests depend on reservation, dispatch and the
// provider alone.
class PassAll final : public waterfall::output_guardrails::OutputInspector {
 public:
  // waterfall::output_guardrails::OutputInspector
  boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
      const waterfall::AttemptContext&, const std::vector<tool_search::ToolSearchRound>&,
      const std::vector<events::Event>&) override {
    co_return std::nullopt;
  }
};

// The delta is pasted in as raw JSON, so it must be a complete value. The null finish_reason
// leaves the stream unfinished.
std::string chunk(const std::string& delta) {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":null}]})";
}
// One piece of content and no finish: enough for an attempt to commit, which shows that committing
// does not wait for the end of the stream.
ScriptedReply hello() { return testing_support::open_ended({sse_step(chunk(R"({"content":"Hello"})"))}); }

// Builds the control plane's answer to start_attempt: reserve("a2", 1) gives
// {"attempt_id":"a2","route_depth":1}.
std::string reserve(const char* id, int depth) {
  return std::string(R"({"attempt_id":")") + id + R"(","route_depth":)" + std::to_string(depth) + "}";
}

// Members are built in declaration order, after the base: the client needs the base's run time,
// and the steps need its bridge and the inspector above them.
struct Fixture : testing_support::LadderFixture {
  FakeProvider provider;
  upstream::network::UpstreamClient client =
      std::move(*upstream::network::UpstreamClient::build(rt.context().get_executor(), {}));
  PassAll inspector;
  waterfall::attempt::ProviderSteps steps{bridge, inspector};
  // Filled by walk() and kept afterwards, so that a test can still ask whether the attempt was
  // opened.
  std::optional<settlement::AttemptGuard> held;

  Fixture() {
    ctx.raw_key = "sk-1";
    ctx.limits = {std::nullopt, 4, 2};
    ctx.request_deadline = waterfall::Clock::now() + 30s;
    ctx.first_byte_timeout = 10s;
    ctx.first_token_timeout = 10s;
    // Points at this fixture's own member, so the fixture must not be copied or moved once built.
    ctx.client = &client;
  }

  // A chat rung on the fake provider; `id` tells rungs (and their keys in
  // the process-wide refused set) apart.
  DeploymentWire rung(const std::string& id) const {
    DeploymentWire r;
    r.provider = "acme";
    r.deployment_id = id;
    r.dialect = "openai_compatible";
    // The id is part of the path, so the target of a recorded request tells which rung sent it.
    r.url = provider.url("/v1/" + id);
    r.headers = {{"authorization", "Bearer up"}, {"x-tenant", "t1"}};
    r.model_id = "m";
    r.timeout_seconds = 10;
    // A payload object, not a fixed upstream_body: the request body is made from it at sending,
    // which leaves room to add logprobs, and no signature is asked for.
    r.upstream_payload = boost::json::object{{"model", "m"}, {"stream", true}};
    r.idempotency_key = "idem-" + id;
    return r;
  }

  waterfall::Won walk() {
    // Each walk gets a new guard, which replaces the one from an earlier walk.
    held.emplace(guard());
    return rt.run([&]() { return waterfall::acquire_attempt(ctx, *held, steps); });
  }

  // The arguments of one method's calls in the order they were made, so that index 0 is the first
  // attempt.
  std::vector<std::string> arguments(const std::string& method) const {
    std::vector<std::string> out;
    for (const PlaneCall& c : plane.calls_of(method)) out.push_back(c.argument);
    return out;
  }
};

std::string text_of(const waterfall::Won& won) {
  // std::get throws if the walk ended in an error, so the tests assert the committed alternative
  // first.
  const auto& committed = std::get<std::unique_ptr<waterfall::CommittedAttempt>>(won);
  std::string out;
  for (const events::Event& e : committed->events) out += testing_support::show(e);
  return out;
}

TEST(WaterfallAttempt, FailsOverAfterAServerErrorAndCommitsOnTheNextRung) {
  Fixture f;
  f.ctx.route = {f.rung("d0"), f.rung("d1")};
  // Replies to one method are used in order: the first reservation is for d0, the second for d1.
  // The provider's script below pairs up the same way.
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 1));
  f.provider.script(ScriptedReply::of(500, R"({"error":{"message":"boom"}})"));
  f.provider.script(hello());

  waterfall::Won won = f.walk();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(won)) << won.index();
  EXPECT_NE(text_of(won).find("Hello"), std::string::npos);
  EXPECT_EQ(std::get<std::unique_ptr<waterfall::CommittedAttempt>>(won)->depth, 1u);

  const auto starts = f.arguments("start_attempt");
  ASSERT_EQ(starts.size(), 2u);
  // The first request has no depth to continue from and no failure to report, so both are null.
  EXPECT_EQ(starts[0],
            R"({"request_id":"r1","raw_key":"sk-1","attempt_ordinal":0,"current_depth":null,)"
            R"("throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,"failure":null})");
  // The second request carries the reason for moving on. The detail is just the status, "http
  // 500"; the provider's own word "boom" does not appear.
  EXPECT_EQ(starts[1],
            R"({"request_id":"r1","raw_key":"sk-1","attempt_ordinal":1,"current_depth":0,)"
            R"("throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,)"
            R"("failure":{"failure_class":"provider_internal",)"
            R"("safe_message":"provider service failed; retry after a short delay",)"
            R"("retryable_same_deployment":true,"failover_eligible":true,"rejected_parameter":null,)"
            R"("provider_detail":"http 500","customer_owned":false,"refusal_reason":null,"retry_after_seconds":null}})");

  const auto settles = f.arguments("settle");
  // Only the failed attempt is settled at this point; the committed one is still held by the
  // guard.
  ASSERT_EQ(settles.size(), 1u);
  auto settled = boost::json::parse(settles[0]).as_object();
  EXPECT_EQ(settled["attempt_id"], "a1");
  EXPECT_EQ(settled["outcome"], "failed");
  // The settled failure is the shorter form: it leaves out the retry and fail-over flags and the
  // rejected parameter that start_attempt was given.
  EXPECT_EQ(boost::json::serialize(settled["failure"]),
            R"({"failure_class":"provider_internal",)"
            R"("safe_message":"provider service failed; retry after a short delay","provider_detail":"http 500",)"
            R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null})");
  EXPECT_TRUE(f.arguments("sign_dispatch").empty());

  const auto requests = f.provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/d0");
  EXPECT_EQ(requests[1].target, "/v1/d1");
  EXPECT_EQ(requests[1].values("idempotency-key"), std::vector<std::string>{"idem-d1"});
  EXPECT_EQ(requests[1].body, R"({"model":"m","stream":true})");
  EXPECT_TRUE(f.held->opened());
}

TEST(WaterfallAttempt, FixedBodyIsSignedByTheControlPlane) {
  Fixture f;
  DeploymentWire r = f.rung("signed");
  // The fixed body takes precedence over the payload set by rung(): the provider receives exactly
  // this text, without "stream", since the signature covers it.
  r.upstream_body = R"({"model":"m"})";
  f.ctx.route = {r};
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("sign_dispatch", R"({"headers":{"X-Tenant":"t2","x-sig":"s"}})");
  f.provider.script(hello());

  waterfall::Won won = f.walk();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(won)) << won.index();
  EXPECT_EQ(f.arguments("sign_dispatch"),
            std::vector<std::string>{R"({"request_id":"r1","url":")" + r.url + R"(","body":"{\"model\":\"m\"}"})"});
  const auto requests = f.provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole list of values is compared, so the old t1 must be replaced by the signed t2 and not
  // sent next to it, although the names differ in case.
  EXPECT_EQ(requests[0].values("x-tenant"), std::vector<std::string>{"t2"});
  EXPECT_EQ(requests[0].values("x-sig"), std::vector<std::string>{"s"});
  EXPECT_EQ(requests[0].values("authorization"), std::vector<std::string>{"Bearer up"});
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
}

TEST(WaterfallAttempt, UnusableSignatureOrDialectFailsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* dialect;
    std::optional<std::string> answer;  // none: the bridge call fails
    const char* failure_class;
    const char* message;
  };
  const Case cases[] = {
      {"header not a string", "openai_compatible", R"({"headers":{"x-sig":1}})", "provider_authentication",
       "provider dispatch signing failed"},
      {"headers null", "openai_compatible", R"({"headers":null})", "provider_authentication",
       "provider dispatch signing failed"},
      {"no headers", "openai_compatible", "{}", "provider_authentication", "provider dispatch signing failed"},
      {"bridge failure", "openai_compatible", std::nullopt, "provider_authentication",
       "provider dispatch signing failed"},
      {"unknown dialect", "openai_chat", R"({"headers":{}})", "internal",
       "gateway engine does not support the resolved provider dialect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that calls, replies and requests are counted from zero.
    Fixture f;
    DeploymentWire r = f.rung("unsigned");
    r.dialect = c.dialect;
    r.upstream_body = R"({"model":"m"})";
    f.ctx.route = {r};
    f.plane.reply("start_attempt", reserve("a1", 0));
    f.plane.reply("sign_dispatch", c.answer);

    waterfall::Won won = f.walk();
    EXPECT_TRUE(std::holds_alternative<errors::PublicError>(won));
    const auto settles = f.arguments("settle");
    // The attempt was reserved before dispatch failed, so it must still be settled, although
    // nothing was sent and the guard never opened.
    ASSERT_EQ(settles.size(), 1u);
    // auto copies the object out, which matters because the parsed value is a temporary that is
    // gone after this line.
    auto failure = boost::json::parse(settles[0]).as_object()["failure"].as_object();
    EXPECT_EQ(failure["failure_class"], c.failure_class);
    EXPECT_EQ(failure["safe_message"], c.message);
    // The unknown dialect is given a usable signature answer that goes unasked: the dialect is
    // rejected before signing.
    EXPECT_EQ(f.arguments("sign_dispatch").size(), std::string(c.dialect) == "openai_chat" ? 0u : 1u);
    EXPECT_TRUE(f.provider.requests().empty());
    EXPECT_FALSE(f.held->opened());
  }
}

TEST(WaterfallAttempt, CredentialFailureOfACustomerAccountNamesItsProvider) {
  Fixture f;
  DeploymentWire r = f.rung("customer");
  r.billing_customer_managed = true;
  // Differs from the fixture's "acme", so finding it in the message proves that the name comes
  // from this rung.
  r.provider = "acme-own";
  f.ctx.route = {r};
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.provider.script(ScriptedReply::of(401, R"({"error":{"message":"bad key"}})"));

  EXPECT_TRUE(std::holds_alternative<errors::PublicError>(f.walk()));
  ASSERT_EQ(f.arguments("settle").size(), 1u);
  auto failure = boost::json::parse(f.arguments("settle")[0]).as_object()["failure"].as_object();
  EXPECT_EQ(failure["failure_class"], "provider_authentication");
  EXPECT_NE(std::string(failure["safe_message"].as_string()).find("acme-own"), std::string::npos)
      << failure["safe_message"];
  // The flag tells the control plane that the failing credential is the customer's; in the 500
  // case above it is false.
  EXPECT_EQ(failure["customer_owned"], true);
}

std::string rejected(const char* param) {
  // The same error object serves as the body of a 400 and as an event inside a stream, the two
  // places a refusal can arrive.
  return std::string(R"({"error":{"message":"unsupported parameter","type":"invalid_request_error","param":")") +
         param + R"(","code":null}})";
}

// One rung that capture asks for logprobs, reserved at once.
DeploymentWire capture_rung(Fixture& f, const std::string& id) {
  // Capture is switched on in the context and on the rung. The returned copy lets a test compute
  // the key under which a refusal is remembered.
  f.ctx.logprob_injection = true;
  DeploymentWire r = f.rung(id);
  r.capture_logprobs = true;
  f.ctx.route = {r};
  f.plane.reply("start_attempt", reserve("a1", 0));
  return r;
}

TEST(WaterfallAttempt, InjectedLogprobsRefusedAtOpeningAreDroppedOnceAndRemembered) {
  Fixture f;
  const DeploymentWire r = capture_rung(f, "refuses-logprobs");
  // The request injects only logprobs, yet a refusal that names top_logprobs also counts as a
  // refusal of the injection.
  f.provider.script(ScriptedReply::of(400, rejected("top_logprobs")));
  f.provider.script(hello());

  waterfall::Won won = f.walk();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(won)) << won.index();
  // The reopening stays inside the same reserved attempt: two requests go to the provider but one
  // reservation to the control plane.
  EXPECT_EQ(f.arguments("start_attempt").size(), 1u);
  const auto requests = f.provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"model":"m","stream":true,"logprobs":true})");
  // The two requests differ in body, so they need different idempotency keys; the one with
  // injected logprobs carries the suffix and the plain one keeps the rung's key.
  EXPECT_EQ(requests[0].values("idempotency-key"), std::vector<std::string>{"idem-refuses-logprobs.logprobs"});
  EXPECT_EQ(requests[1].body, R"({"model":"m","stream":true})");
  EXPECT_EQ(requests[1].values("idempotency-key"), std::vector<std::string>{"idem-refuses-logprobs"});
  // Remembered because the plain request succeeded. The set lives as long as the process, so each
  // test here uses a rung id of its own.
  EXPECT_TRUE(waterfall::logprobs_refused(waterfall::logprob_rung_key(r)));
}

TEST(WaterfallAttempt, InjectedLogprobsRefusedInTheStreamAreDroppedOnce) {
  Fixture f;
  const DeploymentWire r = capture_rung(f, "refuses-logprobs-in-stream");
  f.provider.script(testing_support::open_ended({sse_step(rejected("logprobs"))}));
  // The reopened stream fails as well: the rung is not proven to refuse.
  f.provider.script(testing_support::open_ended({sse_step(rejected("logprobs"))}));

  waterfall::Won won = f.walk();
  EXPECT_TRUE(std::holds_alternative<errors::PublicError>(won));
  const auto requests = f.provider.requests();
  // Exactly two: the second refusal arrives with no injected field left to drop, so the attempt
  // fails instead of reopening again.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"model":"m","stream":true,"logprobs":true})");
  EXPECT_EQ(requests[1].body, R"({"model":"m","stream":true})");
  EXPECT_EQ(f.arguments("start_attempt").size(), 1u);
  EXPECT_FALSE(waterfall::logprobs_refused(waterfall::logprob_rung_key(r)));
  // One attempt means one settlement, even though it sent two requests.
  ASSERT_EQ(f.arguments("settle").size(), 1u);
  EXPECT_EQ(boost::json::parse(f.arguments("settle")[0]).as_object()["outcome"], "failed");
}

// A failure the provider declares inside the stream names the rung's model
// readably; other words that mix letters and digits are masked.
TEST(WaterfallAttempt, DeclaredStreamFailureKeepsTheRungsModelReadable) {
  Fixture f;
  DeploymentWire r = f.rung("d0");
  // Mixes letters and digits just as t42x does, so it would be masked too if it were not the
  // rung's own model.
  r.model_id = "acme9b";
  f.ctx.route = {r};
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.provider.script(testing_support::open_ended(
      {sse_step(R"({"error":{"message":"acme9b is overloaded for tenant t42x","type":"server_error"}})")}));

  waterfall::Won won = f.walk();
  EXPECT_TRUE(std::holds_alternative<errors::PublicError>(won));
  ASSERT_EQ(f.arguments("settle").size(), 1u);
  const std::string settled = f.arguments("settle")[0];
  EXPECT_NE(settled.find("acme9b is overloaded"), std::string::npos) << settled;
  // The tenant word must be absent from the whole settlement argument, not just from the message.
  EXPECT_EQ(settled.find("t42x"), std::string::npos) << settled;
}

TEST(WaterfallAttempt, RefusalOfAnotherParameterIsNotAReasonToDropLogprobs) {
  Fixture f;
  const DeploymentWire r = capture_rung(f, "refuses-temperature");
  f.provider.script(ScriptedReply::of(400, rejected("temperature")));

  waterfall::Won won = f.walk();
  EXPECT_TRUE(std::holds_alternative<errors::PublicError>(won));
  // No reopening: dropping logprobs could not cure a refused temperature, so the first failure
  // stands and the rung is not remembered as refusing logprobs.
  ASSERT_EQ(f.provider.requests().size(), 1u);
  EXPECT_EQ(f.provider.requests()[0].body, R"({"model":"m","stream":true,"logprobs":true})");
  EXPECT_FALSE(waterfall::logprobs_refused(waterfall::logprob_rung_key(r)));
}

}  // namespace
