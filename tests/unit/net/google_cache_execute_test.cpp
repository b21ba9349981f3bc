// The explicit cache step of an attempt, with a scripted control plane and
// the fake provider: its gate, the three control-plane calls and their
// arguments, and which rung the attempt dispatches.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "bridge/bridge.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "net/google_cache_support.h"
#include "net/relay_support.h"
#include "waterfall/google_cache/execution/execute.h"

namespace {

namespace asio = boost::asio;
namespace gc = waterfall::google_cache;
using namespace std::chrono_literals;
using gc::execution::ControlPlane;
using testing_support::FakeProvider;
using testing_support::RunTime;
using testing_support::ScriptedReply;
using Clock = std::chrono::steady_clock;

// A recorded call. The argument is kept as the exact JSON text, so the tests' comparisons also pin
// key order and the absence of extra spaces.
struct Call {
  std::string method;
  std::string argument;
};

// Answers each method with its next scripted reply (text, or a public error
// when the text is empty), optionally after blocking for a while.
class ScriptedControlPlane : public ControlPlane {
 public:
  void reply(std::string method, std::string text, std::chrono::milliseconds block = 0ms) {
    std::lock_guard lock(mu_);
    replies_.push_back({std::move(method), std::move(text), block});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Records the call, then takes the oldest queued reply for this method, skipping those queued
  // for others, so prepare and finish replies may be queued together. With nothing queued for the
  // method, next keeps its empty text and the call fails just as a reply scripted empty does.
  asio::awaitable<common::Expected<std::string, errors::PublicError>> call(const char* method,
                                                                          std::string argument) override {
    Scripted next{method, "", 0ms};
    {
      std::lock_guard lock(mu_);
      calls_.push_back({method, argument});
      for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        if (it->method == method) {
          next = *it;
          replies_.erase(it);
          break;
        }
      }
    }
    // Blocks the thread running the coroutine, as opposed to suspending it. mu_ is already
    // released, so reply() and calls() stay usable from other threads meanwhile.
    if (next.block > 0ms) std::this_thread::sleep_for(next.block);
    if (next.text.empty()) co_return common::unexpected(errors::PublicError::internal_error());
    co_return next.text;
  }

 private:
  struct Scripted {
    std::string method;
    std::string text;
    std::chrono::milliseconds block;
  };
  mutable std::mutex mu_;
  std::deque<Scripted> replies_;
  std::vector<Call> calls_;
};

// Member order matters: the rung is built from fake and the client from rt, and destruction runs
// in reverse, so the client goes before the run time and the provider goes last.
struct Fixture {
  FakeProvider fake;
  RunTime rt;
  upstream::network::UpstreamClient client = testing_support::make_client(rt);
  deployment_wire::DeploymentWire rung = testing_support::cache_rung(fake);
  std::shared_ptr<ScriptedControlPlane> plane = std::make_shared<ScriptedControlPlane>();

  // (The run time's futures need a default-constructible result.)
  gc::Outcome run_at(Clock::duration left = 30s) {
    // execute_at takes the endpoint ready-made, which lets these tests reach the plain-HTTP fake;
    // run() below goes through execute, which finds no endpoint in such a URL.
    const auto endpoint = testing_support::cache_endpoint_of(fake);
    auto out = rt.run([&]() -> asio::awaitable<std::optional<gc::Outcome>> {
      co_return co_await gc::execution::execute_at(Clock::now() + left, client, rung, endpoint, "req-1",
                                                   *plane);
    }());
    return std::move(*out);
  }
  gc::Outcome run(bool skip = false) {
    auto out = rt.run([&]() -> asio::awaitable<std::optional<gc::Outcome>> {
      co_return co_await gc::execution::execute(Clock::now() + 30s, client, rung, "req-1", plane, skip);
    }());
    return std::move(*out);
  }

  // Builds a create order. expire_time goes into the payload as text and expires_at beside it as
  // whole seconds, so callers take both from one timestamp_in call. extra lands just before the
  // closing brace and needs its own leading comma, as in ,"measure_tokens":true.
  std::string order(double expires_at, const std::string& expire_time, const std::string& extra = "") {
    return R"({"state":"create","operation_id":"op-1","resource_prefix":"cachedContents/","url":")" +
           fake.url("/v1beta/cachedContents?key=K") +
           R"(","payload":{"model":"models/m","contents":[],"expireTime":")" + expire_time +
           R"("},"expires_at":)" + std::to_string(static_cast<long long>(expires_at)) + extra + "}";
  }
};

const std::string kPrepareArgs = R"({"request_id":"req-1","deployment_id":"dep-1"})";

// Puts name in both resource_name and the payload's cachedContent, since a ready reply whose
// payload does not name the resource is refused. renew, when given, starts with a comma because it
// follows expires_at.
std::string ready_reply(const std::string& name, double expires_at, const std::string& renew = "") {
  return R"({"state":"ready","resource_name":")" + name +
         R"(","resource_prefix":"cachedContents/","payload":{"cachedContent":")" + name +
         R"(","contents":[]},"expires_at":)" + std::to_string(expires_at) + renew + "}";
}

// An Outcome has three forms: an error, an empty success (dispatch the rung as it is) and a
// success holding an overlaid rung. This is true for the second alone.
bool no_cache(const gc::Outcome& o) { return o && !*o; }

// Each run is stopped by a different condition, which is then lifted so that the next one is what
// counts; the order of the steps therefore matters. A run that passed the gate would find no reply
// queued for its prepare call and come back as an error.
TEST(GoogleCacheExecute, TheGateCallsNothing) {
  Fixture f;
  f.rung.dialect = "openai_responses";
  EXPECT_TRUE(no_cache(f.run()));
  f.rung.dialect = "gemini_generate_content";
  f.rung.upstream_body = "raw";
  EXPECT_TRUE(no_cache(f.run()));
  f.rung.upstream_body.reset();
  // The fake provider's plain-HTTP URL yields no endpoint.
  EXPECT_TRUE(no_cache(f.run()));
  f.rung.url = "https://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent";
  EXPECT_TRUE(no_cache(f.run(/*skip=*/true)));
  f.rung.explicit_cache = false;
  EXPECT_TRUE(no_cache(f.run()));
  EXPECT_TRUE(f.plane->calls().empty());
}

TEST(GoogleCacheExecute, CallsTheControlPlaneThroughTheBridge) {
  // Answers each job with disabled and notes its method and argument. It runs on the bridge's
  // thread, hence the mutex; the vector and the mutex belong to the test and are declared before
  // the bridge so that they outlive it.
  struct Worker : bridge::Worker {
    std::vector<std::string>* seen;
    std::mutex* mu;
    void run(bridge::JobQueue& jobs) override {
      while (auto job = jobs.next()) {
        {
          std::lock_guard lock(*mu);
          seen->push_back(std::string(job->method()) + " " + job->take_argument());
        }
        job->reply(std::string(R"({"state":"disabled"})"));
      }
    }
  };
  std::vector<std::string> seen;
  std::mutex mu;
  auto started = bridge::Bridge::start(1, [&](std::size_t) {
    auto w = std::make_unique<Worker>();
    w->seen = &seen;
    w->mu = &mu;
    return w;
  });
  ASSERT_TRUE(started);
  Fixture f;
  auto plane = gc::execution::bridge_control_plane(*started);
  const auto endpoint = testing_support::cache_endpoint_of(f.fake);
  auto out = f.rt.run([&]() -> asio::awaitable<std::optional<gc::Outcome>> {
    co_return co_await gc::execution::execute_at(Clock::now() + 30s, f.client, f.rung, endpoint, "req-1",
                                                 *plane);
  }());
  EXPECT_TRUE(no_cache(*out));
  (*started)->shutdown();
  std::lock_guard lock(mu);
  // A single entry: disabled ends the step without a finish or renew call.
  EXPECT_EQ(seen, std::vector<std::string>{"prepare_explicit_cache " + kPrepareArgs});
}

TEST(GoogleCacheExecute, PreparationRepliesAndTheirFailures) {
  Fixture f;
  f.plane->reply("prepare_explicit_cache", R"({"state":"disabled"})");
  EXPECT_TRUE(no_cache(f.run_at()));
  EXPECT_EQ(f.plane->calls().at(0).argument, kPrepareArgs);

  // JSON whitespace after the object is accepted, and unavailable counts as no cache, like
  // disabled.
  f.plane->reply("prepare_explicit_cache", "{\"state\":\"unavailable\"} \r\n\t");
  EXPECT_TRUE(no_cache(f.run_at()));

  // Text after the object, a state in the wrong case, and a failed call (the empty string makes
  // the plane return an error) give the same internal error.
  for (std::string bad : {"{\"state\":\"disabled\"} x", "{\"state\":\"Ready\"}", ""}) {
    f.plane->reply("prepare_explicit_cache", bad);
    gc::Outcome o = f.run_at();
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error(), gc::internal()) << bad;
  }

  // A reply that comes after the deadline is a failure, never "no cache".
  f.plane->reply("prepare_explicit_cache", R"({"state":"disabled"})", 400ms);
  // The reply blocks for 400 ms against 200 ms left. Either error passes below, because what
  // counts is that the late disabled is not taken for a normal result.
  gc::Outcome late = f.run_at(200ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().failure_class == errors::FailureClass::timeout ||
              late.error() == gc::internal());
}

TEST(GoogleCacheExecute, AReadyResourceOverlaysTheRung) {
  Fixture f;
  const double later = gc::epoch_now() + 600;
  f.plane->reply("prepare_explicit_cache", ready_reply("cachedContents/abc", later));
  gc::Outcome o = f.run_at();
  ASSERT_TRUE(o && *o);
  EXPECT_EQ(jsonio::compact_json((*o)->upstream_payload),
            R"({"cachedContent":"cachedContents/abc","contents":[]})");
  EXPECT_EQ((*o)->deployment_id, "dep-1");
  // Write tokens belong to a creation; reusing a ready resource leaves them unset.
  EXPECT_FALSE((*o)->explicit_cache_write_tokens);

  // A payload naming another resource is refused.
  f.plane->reply("prepare_explicit_cache",
                 R"({"state":"ready","resource_name":"cachedContents/abc","resource_prefix":"cachedContents/","payload":{"contents":[]},"expires_at":)" +
                     std::to_string(later) + "}");
  gc::Outcome refused = f.run_at();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), gc::internal());
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(GoogleCacheExecute, RenewGrantsAreCarriedOutAndReported) {
  Fixture f;
  double granted = 0;
  const std::string grant_time = testing_support::timestamp_in(1800, &granted);
  const std::string renew = R"(,"renew":{"operation_id":"op-r","expires_at":)" +
                            std::to_string(static_cast<long long>(granted)) + R"(,"expire_time":")" +
                            grant_time + R"("})";

  // Expiring within 5 s: reported as failed, the provider is left alone.
  f.plane->reply("prepare_explicit_cache", ready_reply("cachedContents/abc", gc::epoch_now() + 5, renew));
  f.plane->reply("renew_explicit_cache", "{}");
  EXPECT_TRUE(no_cache(f.run_at()));
  auto calls = f.plane->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "renew_explicit_cache");
  EXPECT_EQ(calls[1].argument,
            R"({"request_id":"req-1","deployment_id":"dep-1","operation_id":"op-r","outcome":"failed"})");
  EXPECT_TRUE(f.fake.requests().empty());

  // Renewed at the provider; the report carries the new expiry, and the
  // report's own failure is ignored.
  double renewed_at = 0;
  // 1700 s, unlike the grant's 1800, so the report below shows that the provider's expiry is sent
  // and not the one granted.
  const std::string renewed = testing_support::timestamp_in(1700, &renewed_at);
  f.fake.script(ScriptedReply::of(200, R"({"expireTime":")" + renewed + R"("})"));
  f.plane->reply("prepare_explicit_cache", ready_reply("cachedContents/abc", gc::epoch_now() + 60, renew));
  // The one renew reply was used up in the first run, so this report gets an error from the plane;
  // the ready resource is overlaid all the same.
  gc::Outcome o = f.run_at();
  ASSERT_TRUE(o && *o);
  calls = f.plane->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].argument,
            R"({"request_id":"req-1","deployment_id":"dep-1","operation_id":"op-r","outcome":"renewed","expire_time":")" +
                renewed + R"("})");
  EXPECT_EQ(f.fake.requests().at(0).method, "PATCH");
}

// A creation passes through three messages: the order gives the URL and payload, the provider's
// answer gives the name, times and token count, and the finish call reports those and gets back
// the payload to dispatch.
TEST(GoogleCacheExecute, ASuccessfulCreationIsReportedAndOverlaid) {
  Fixture f;
  f.rung.automatic_cache = true;
  double expires = 0;
  const std::string expire_time = testing_support::timestamp_in(200, &expires);
  double made = 0;
  const std::string create_time = testing_support::timestamp_in(-2, &made);
  f.plane->reply("prepare_explicit_cache", f.order(expires, expire_time));
  f.fake.script(ScriptedReply::of(200, R"({"name":"cachedContents/new1","expireTime":")" + expire_time +
                                           R"(","createTime":")" + create_time +
                                           R"(","usageMetadata":{"totalTokenCount":2048}})"));
  f.plane->reply("finish_explicit_cache",
                 R"({"state":"ready","payload":{"cachedContent":"cachedContents/new1"},"expires_at":)" +
                     std::to_string(expires) + "}");
  gc::Outcome o = f.run_at();
  ASSERT_TRUE(o && *o) << (o ? "" : o.error().safe_message);
  // 2048 comes from the provider's totalTokenCount and shows up twice: here as write tokens and
  // below as total_tokens in the finish argument.
  EXPECT_EQ((*o)->explicit_cache_write_tokens, 2048u);
  const auto calls = f.plane->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].argument,
            R"({"request_id":"req-1","deployment_id":"dep-1","operation_id":"op-1","outcome":"ready","http_status":200,"name":"cachedContents/new1","expire_time":")" +
                expire_time + R"(","create_time":")" + create_time + R"(","total_tokens":2048})");
}

TEST(GoogleCacheExecute, CreationsThatDoNotHappen) {
  // provider_status is set when the creation request is expected to go out; unset means the
  // attempt stops before it. outcome_args is what follows the operation id in the finish argument,
  // closing brace included.
  struct Case {
    const char* name;
    std::string extra;       // appended to the order
    bool wrong_url = false;
    double timeout = 30;
    std::optional<int> provider_status;  // a creation reply
    std::string outcome_args;            // the end of the finish arguments
  };
  // The zero floor is reported as not_created, without a count request. The other three are
  // unknown: a URL under /v1 where /v1beta is expected, a rung with no time for the request, and a
  // 400, whose status is added to the report.
  const Case cases[] = {
      {"token gate with a zero floor", R"(,"measure_tokens":true,"minimum_tokens":0)", false, 30,
       std::nullopt, R"("outcome":"not_created"})"},
      {"creation URL of another collection", "", true, 30, std::nullopt, R"("outcome":"unknown"})"},
      {"rung timeout of zero", "", false, 0, std::nullopt, R"("outcome":"unknown"})"},
      {"provider refusal", "", false, 30, 400, R"("outcome":"unknown","http_status":400})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.rung.timeout_seconds = c.timeout;
    double expires = 0;
    const std::string expire_time = testing_support::timestamp_in(200, &expires);
    std::string order = f.order(expires, expire_time, c.extra);
    if (c.wrong_url) {
      const std::string right = f.fake.url("/v1beta/cachedContents?key=K");
      order.replace(order.find(right), right.size(), f.fake.url("/v1/cachedContents?key=K"));
    }
    f.plane->reply("prepare_explicit_cache", order);
    if (c.provider_status) f.fake.script(ScriptedReply::of(*c.provider_status, "{}"));
    // A ready completion without a created resource cannot be confirmed.
    f.plane->reply("finish_explicit_cache", R"({"state":"ready","payload":{},"expires_at":1})");
    gc::Outcome o = f.run_at();
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error(), gc::internal()) << c.name;
    const auto calls = f.plane->calls();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[1].argument,
              R"({"request_id":"req-1","deployment_id":"dep-1","operation_id":"op-1",)" + c.outcome_args)
        << c.name;
    // One request for the refusal, none for the cases decided locally. Checked before the second
    // run, which adds its own.
    EXPECT_EQ(f.fake.requests().size(), c.provider_status ? 1u : 0u) << c.name;

    // An unavailable completion dispatches the rung unchanged.
    f.plane->reply("prepare_explicit_cache", order);
    if (c.provider_status) f.fake.script(ScriptedReply::of(*c.provider_status, "{}"));
    f.plane->reply("finish_explicit_cache", R"({"state":"unavailable"})");
    EXPECT_TRUE(no_cache(f.run_at())) << c.name;
  }
}

TEST(GoogleCacheExecute, TheTokenGateCountsWithinItsLimit) {
  Fixture f;
  double expires = 0;
  const std::string expire_time = testing_support::timestamp_in(200, &expires);
  const std::string measured = R"(,"measure_tokens":true,"minimum_tokens":1000)";
  // Too few tokens: declined after the count.
  f.plane->reply("prepare_explicit_cache", f.order(expires, expire_time, measured));
  // 999 against a floor of 1000 is one short, so no creation follows and the count stays the sole
  // request.
  f.fake.script(ScriptedReply::of(200, R"({"totalTokens":999})"));
  f.plane->reply("finish_explicit_cache", R"({"state":"unavailable"})");
  EXPECT_TRUE(no_cache(f.run_at()));
  EXPECT_EQ(f.fake.requests().at(0).target, "/v1beta/models/m:countTokens?key=K");
  EXPECT_NE(f.plane->calls().at(1).argument.find(R"("outcome":"not_created")"), std::string::npos);

  // With less than 3 s left the count is not even tried.
  f.plane->reply("prepare_explicit_cache", f.order(expires, expire_time, measured));
  f.plane->reply("finish_explicit_cache", R"({"state":"unavailable"})");
  EXPECT_TRUE(no_cache(f.run_at(2500ms)));
  // Still the count from the first run; had a second one gone out, the total would be 2.
  EXPECT_EQ(f.fake.requests().size(), 1u);
  EXPECT_NE(f.plane->calls().at(3).argument.find(R"("outcome":"not_created")"), std::string::npos);
}

TEST(GoogleCacheExecute, OperationIdsAndPrefixesAreChecked) {
  Fixture f;
  double expires = 0;
  const std::string expire_time = testing_support::timestamp_in(200, &expires);
  std::string order = f.order(expires, expire_time);
  // The six characters replaced are op-1 with both quotes. The order is otherwise well formed, so
  // the 257-character id is what gets it refused.
  order.replace(order.find("\"op-1\""), 6, "\"" + std::string(257, 'o') + "\"");
  f.plane->reply("prepare_explicit_cache", order);
  gc::Outcome o = f.run_at();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), gc::internal());

  // Name, prefix and payload agree with each other and 1e12 lies far in the future, so the refusal
  // rests on the prefix x/ itself.
  f.plane->reply("prepare_explicit_cache",
                 R"({"state":"ready","resource_name":"x/abc","resource_prefix":"x/","payload":{"cachedContent":"x/abc"},"expires_at":1e12})");
  o = f.run_at();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), gc::internal());
  // Two prepare calls and nothing more: a refused reply is not followed by a finish call.
  EXPECT_EQ(f.plane->calls().size(), 2u);
}

}  // namespace
