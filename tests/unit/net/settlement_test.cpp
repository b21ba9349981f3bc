// The attempt guard against a scripted control plane: the settle and
// abandon arguments byte for byte, delivery retries and give-up, the drop
// of an armed guard on and off the run time, and the input gate's hold on
// settlement.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "events/event.h"
#include "guardrails/input/gate/gate.h"
#include "jsonio/compact_json.h"
#include "metrics/metrics.h"
#include "net/net_support.h"
#include "net/scripted_bridge.h"
#include "settlement/argument.h"
#include "settlement/guard/deliver.h"
#include "settlement/guard/guard.h"
#include "settlement/late_reply.h"
#include "support/diag_capture.h"

namespace {

using boost::asio::awaitable;
using events::Event;
using settlement::AttemptGuard;
using testing_support::PlaneCall;
using testing_support::ScriptedPlane;
using testing_support::TestRuntime;
using namespace std::chrono_literals;

// The settle argument of attempt "a1" of `Fixture::answered`: cut, or
// settled by what the provider finished.
const std::string kCutAccount =
    R"("outcome":"failed","usage":null,"tool_names":[],"failure":{"failure_class":"cancelled",)";
const std::string kFinishedAccount = R"("outcome":"completed","usage":null,"tool_names":[],"failure":null,)";

const std::string kAbandonCancelled =
    R"({"request_id":"r1","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})";

// The one abandon of the request "r9" a late admission reply owes
// (cancelled), and its one line saying why it came late; none when it
// named no request.
// The ids an admission's `unserved` was told, from whichever thread told it.
class ToldUnserved {
 public:
  settlement::Unserved callback() {
    return [this](std::string_view request_id) {
      std::lock_guard<std::mutex> lock(mutex_);
      ids_.emplace_back(request_id);
    };
  }
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

// One abandonment of "r9" with its line, and what else it held let go once.
void expect_late_abandon(const std::vector<PlaneCall>& abandons, const std::vector<std::string>& lines,
                         ToldUnserved& told, bool abandoned, std::string_view why, const char* name) {
  if (!abandoned) {
    EXPECT_TRUE(abandons.empty()) << name;
    EXPECT_TRUE(told.ids().empty()) << name;
    return;
  }
  EXPECT_EQ(told.ids(), std::vector<std::string>{"r9"}) << name;
  ASSERT_EQ(abandons.size(), 1u) << name;
  EXPECT_EQ(abandons[0].argument, R"({"request_id":"r9","failure":{"failure_class":"cancelled",)"
                                  R"("safe_message":"gateway request was cancelled"}})")
      << name;
  const std::string line = std::string(R"({"event":"late_admission_abandoned","failure_class":"cancelled",)") +
                           R"("request_id":"r9","why":")" + std::string(why) + R"("})";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(line) != std::string::npos; }),
            1)
      << name;
}

// What `serve` does once its server stopped: the run time is torn down
// with replies held, then every account left over is delivered, those of
// calls the host still answers included.
void stop_as_serve_does(std::optional<TestRuntime>& rt, const std::shared_ptr<bridge::Bridge>& bridge) {
  bridge->hold_replies();
  rt->shutdown();
  rt.reset();
  bridge->release_replies();
  settlement::deliver_left_over(bridge);
}

// Waits (without asserting on time) until the plane saw `n` calls.
std::vector<PlaneCall> calls_when(const ScriptedPlane& plane, std::size_t n) {
  for (int i = 0; i < 2000 && plane.calls().size() < n; ++i) std::this_thread::sleep_for(5ms);
  return plane.calls();
}

// Waits (without asserting on time) until no clean-up task is counted: the
// count comes down only after the delivered call has returned.
std::uint64_t active_when_idle(const std::shared_ptr<settlement::ActiveCounter>& active) {
  for (int i = 0; i < 2000 && active->load() != 0; ++i) std::this_thread::sleep_for(5ms);
  return active->load();
}

events::Usage tokens(std::uint64_t in, std::uint64_t out) {
  events::Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  return u;
}

std::uint64_t count_of(metrics::Outcome o) {
  return metrics::METRICS.requests[static_cast<std::size_t>(o)].load();
}

struct Fixture {
  explicit Fixture(std::size_t bridge_threads = 2) : bridge(plane.start(bridge_threads)) {}
  TestRuntime rt;
  ScriptedPlane plane;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<settlement::ActiveCounter> active = std::make_shared<settlement::ActiveCounter>(0);

  AttemptGuard guard() { return AttemptGuard(bridge, active, "r1", std::chrono::steady_clock::now()); }

  // A guard whose dispatched attempt "a1" ended with text "Hi", completed.
  AttemptGuard answered(bool streaming) {
    AttemptGuard g = guard();
    g.rebind("a1");
    g.dispatched() = true;
    g.streaming() = streaming;
    g.observation().record(Event(Event::TextDelta{"Hi"}));
    g.observation().record(Event(Event::Completed{}));
    return g;
  }

  // Drops the guard on the run time, as a cancelled request task does.
  void drop_on_loop(AttemptGuard& g) {
    rt.run([&]() -> awaitable<void> {
      g.remember_loop(co_await boost::asio::this_coro::executor);
      AttemptGuard gone(std::move(g));
    });
  }
};

TEST(SettleArgument, WritesEveryKeyInOrder) {
  const std::optional<events::Usage> usage = tokens(3, 5);
  const std::vector<std::string> names = {"search", "calc"};
  errors::Failure f = errors::Failure::refusal(errors::RefusalReason::recitation);
  f.retry_after_seconds = 30;
  f.provider_detail = "d";
  const std::optional<errors::Failure> failure = f;
  const std::optional<boost::json::object> headers = boost::json::object{{"x-ratelimit", "1"}};
  const std::optional<std::string> provider = "openai";
  // 9:05:03.042 on 7 March 2025.
  const auto first = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741338303042));
  settlement::SettleFacts facts{"r1", "a1", "failed", &usage, &names, &failure, true, true, first,
                                &headers, &provider, 2, 0};
  std::string expected = std::string(R"({"request_id":"r1","attempt_id":"a1","outcome":"failed",)") +
      R"("usage":{"input_tokens":3,"output_tokens":5,"cached_input_tokens":null,"cache_creation_input_tokens":null,)" +
      R"("cache_creation_1h_input_tokens":null,"reasoning_tokens":null},"tool_names":["search","calc"],)" +
      R"("failure":{"failure_class":"refusal","safe_message":")" + f.safe_message +
      R"(","provider_detail":"d","refusal_reason":"recitation","customer_owned":false,"retry_after_seconds":30},)" +
      R"("finalize":true,"opened":true,"decision_provider_rejected":false,)" +
      R"("first_token_at":"2025-03-07T09:05:03.042+00:00","rate_limit_headers":{"x-ratelimit":"1"},)" +
      R"("upstream_provider":"openai","web_search_requests":2})";
  EXPECT_EQ(settlement::settle_argument(facts), expected);
  facts.finalize = false;
  EXPECT_EQ(settlement::settle_argument(facts).find("web_search_requests"), std::string::npos);
  EXPECT_EQ(settlement::format_first_token_at(std::chrono::system_clock::time_point(-5s)),
            "1970-01-01T00:00:00.000+00:00");

  settlement::observation::Observed seen;
  seen.text = "hi";
  seen.images = 1;
  service_tier::ServiceTierObservation tier{"flex", service_tier::ServiceTierState::confirmed};
  boost::json::object provenance;
  settlement::tier_provenance(provenance, tier);
  settlement::disconnect_provenance(provenance, true, true, seen);
  EXPECT_EQ(jsonio::compact_json(provenance),
            R"({"service_tier":{"served":"flex","resolution":"confirmed"},"dispatched":true,)"
            R"("usage_incomplete_due_to_disconnect":true,"streamed_output":{"text":"hi","reasoning":"",)"
            R"("text_overflow_chars":0,"reasoning_overflow_chars":0,"images":1}})");
  // Built whole, the argument is the facts with the provenance after them,
  // also when a text is not UTF-8 (reading a written argument back refused it).
  f.provider_detail = std::string("bad \xff byte");
  const std::optional<errors::Failure> odd = f;
  facts.failure = &odd;
  std::string facts_only = settlement::settle_argument(facts);
  ASSERT_EQ(facts_only.back(), '}');
  facts_only.pop_back();
  EXPECT_EQ(settlement::settle_argument(facts, tier, true, true, seen),
            facts_only + "," + jsonio::compact_json(provenance).substr(1));
  EXPECT_NE(facts_only.find("bad \xff byte"), std::string::npos);
  EXPECT_EQ(settlement::finalized_argument(
                R"({"finalize":false,"upstream_provider":null,"service_tier":1})", 0, 4),
            R"({"finalize":true,"upstream_provider":null,"tool_search_requests":4,"service_tier":1})");
}

TEST(SettleArgument, CancellationOutcomeByTerminal) {
  auto none = settlement::cancellation_outcome(std::nullopt);
  EXPECT_EQ(none.first, "failed");
  EXPECT_EQ(none.second, settlement::request_cancelled_failure());
  EXPECT_EQ(settlement::cancellation_outcome(Event(Event::Incomplete{})).first, "incomplete");
  for (Event e : {Event(Event::Completed{}), Event(Event::PausedTurn{}), Event(Event::StopSequenceMatched{"x"})}) {
    auto r = settlement::cancellation_outcome(e);
    EXPECT_EQ(r.first, "completed");
    EXPECT_FALSE(r.second);
  }
  auto failed = settlement::cancellation_outcome(
      Event(Event::Failed{errors::Failure::make(errors::FailureClass::transport, "t")}));
  EXPECT_EQ(failed.first, "failed");
  EXPECT_EQ(failed.second->failure_class, errors::FailureClass::transport);
}

TEST(AttemptGuard, FinalSettleIsSentOnceAndCountedOnce) {
  Fixture f;
  const auto completed = count_of(metrics::Outcome::completed);
  const auto active = metrics::METRICS.active_requests.load();
  {
    AttemptGuard g = f.guard();
    EXPECT_EQ(metrics::METRICS.active_requests.load(), active + 1);
    EXPECT_TRUE(f.rt.run([&] { return g.settle("completed", {}, std::nullopt, std::nullopt, true); }));
    EXPECT_TRUE(g.armed());  // nothing bound: nothing sent
    g.rebind("a1");
    g.dispatched() = true;
    g.upstream_provider() = "openai";
    g.web_search_requests() = 2;
    g.observation().record(Event(Event::Usage{tokens(3, 5)}));
    g.observation().record(Event(Event::Completed{}));
    EXPECT_TRUE(f.rt.run([&] { return g.settle("completed", {"t"}, std::nullopt, std::nullopt, true); }));
    EXPECT_FALSE(g.armed());
    EXPECT_TRUE(f.rt.run([&] { return g.settle("failed", {}, std::nullopt, std::nullopt, true); }));
    EXPECT_TRUE(f.rt.run([&] { return g.abandon(settlement::request_cancelled_failure()); }));
    f.drop_on_loop(g);
  }
  EXPECT_EQ(f.plane.calls(),
            (std::vector<PlaneCall>{{"settle",
                                     R"({"request_id":"r1","attempt_id":"a1","outcome":"completed",)"
                                     R"("usage":{"input_tokens":3,"output_tokens":5,"cached_input_tokens":null,)"
                                     R"("cache_creation_input_tokens":null,"cache_creation_1h_input_tokens":null,)"
                                     R"("reasoning_tokens":null},"tool_names":["t"],"failure":null,"finalize":true,)"
                                     R"("opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
                                     R"("rate_limit_headers":null,"upstream_provider":"openai","web_search_requests":2,)"
                                     R"("service_tier":{"served":null,"resolution":"missing"},"dispatched":true,)"
                                     R"("usage_incomplete_due_to_disconnect":false})"}}));
  EXPECT_EQ(count_of(metrics::Outcome::completed), completed + 1);
  EXPECT_EQ(metrics::METRICS.active_requests.load(), active);
}

TEST(AttemptGuard, DeliveryRetriesThenGivesUpWithOneLine) {
  Fixture f;
  testing_support::DiagCapture capture;
  const auto retries = metrics::METRICS.settlement_retries.load();
  const auto give_ups = metrics::METRICS.settlement_give_ups.load();
  f.plane.fail("abandon", 2);
  EXPECT_TRUE(f.rt.run([&] { return settlement::deliver(f.bridge, f.active, "abandon", kAbandonCancelled); }));
  EXPECT_EQ(metrics::METRICS.settlement_retries.load(), retries + 2);
  EXPECT_EQ(f.plane.calls().size(), 3u);

  f.plane.fail("abandon", 4);
  EXPECT_FALSE(f.rt.run([&] { return settlement::deliver(f.bridge, f.active, "abandon", kAbandonCancelled); }));
  EXPECT_EQ(metrics::METRICS.settlement_retries.load(), retries + 5);
  EXPECT_EQ(metrics::METRICS.settlement_give_ups.load(), give_ups + 1);
  EXPECT_EQ(capture.taken(), (std::vector<std::string>{
                                 "tes-gateway-native: {\"event\":\"settlement_give_up\",\"method\":\"abandon\","
                                 "\"request_id\":\"r1\",\"attempt_id\":null,\"outcome\":null}\n"}));
  // A caller that stops waiting leaves the delivery running: its retries go
  // on to the end of their schedule.
  f.plane.fail("abandon", 1);
  EXPECT_EQ(f.rt.run([&]() -> awaitable<settlement::DeliveryState::Stage> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    auto delivery = settlement::start_delivery(ex, f.bridge, f.active, "abandon", kAbandonCancelled, nullptr);
    boost::asio::steady_timer stop(ex, 50ms);
    auto raced = co_await (settlement::wait_for_end(delivery) || stop.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    co_return delivery->stage();
  }),
            settlement::DeliveryState::Stage::in_flight);
  EXPECT_EQ(calls_when(f.plane, 9).size(), 9u);
  EXPECT_EQ(active_when_idle(f.active), 0u);
}

TEST(AttemptGuard, NonFinalSettleThenDrop) {
  Fixture f;
  // Delivered: the attempt is done, so the drop abandons as cancelled.
  const auto cancelled = count_of(metrics::Outcome::cancelled);
  AttemptGuard delivered = f.guard();
  delivered.rebind("a1");
  EXPECT_TRUE(f.rt.run([&] { return delivered.settle("failed", {}, std::nullopt, std::nullopt, false); }));
  EXPECT_FALSE(delivered.attempt_id());
  f.drop_on_loop(delivered);
  auto calls = calls_when(f.plane, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (PlaneCall{"abandon", kAbandonCancelled}));
  EXPECT_EQ(count_of(metrics::Outcome::cancelled), cancelled + 1);
  EXPECT_EQ(active_when_idle(f.active), 0u);

  // Given up: the owed settlement goes out as the final account.
  const auto failed = count_of(metrics::Outcome::failed);
  AttemptGuard owed = f.guard();
  owed.rebind("a2");
  owed.tool_search_requests() = 1;
  f.plane.fail("settle", 4);
  EXPECT_FALSE(f.rt.run([&] { return owed.settle("failed", {}, std::nullopt, std::nullopt, false); }));
  ASSERT_TRUE(owed.pending_settlement());
  EXPECT_NE(owed.pending_settlement()->find("\"finalize\":false"), std::string::npos);
  f.drop_on_loop(owed);
  calls = calls_when(f.plane, 7);
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[6].argument,
            std::string(R"({"request_id":"r1","attempt_id":"a2","outcome":"failed",)") +
                R"("usage":null,"tool_names":[],"failure":null,"finalize":true,"opened":false,)"
                R"("decision_provider_rejected":false,"first_token_at":null,"rate_limit_headers":null,)"
                R"("upstream_provider":null,"tool_search_requests":1,"service_tier":{"served":null,"resolution":"missing"},)"
                R"("dispatched":false,"usage_incomplete_due_to_disconnect":false})");
  EXPECT_EQ(count_of(metrics::Outcome::failed), failed + 1);

  // A rebind discards what was owed.
  AttemptGuard rebound = f.guard();
  rebound.rebind("a3");
  f.plane.fail("settle", 4);
  EXPECT_FALSE(f.rt.run([&] { return rebound.settle("failed", {}, std::nullopt, std::nullopt, false); }));
  rebound.rebind("a4");
  EXPECT_FALSE(rebound.pending_settlement());
  rebound.disarm_finalized();
  f.drop_on_loop(rebound);
  EXPECT_EQ(f.plane.calls().size(), 11u);
}

TEST(AttemptGuard, DropSettlesByWhatTheAttemptSaw) {
  Fixture f;
  testing_support::DiagCapture capture;
  const auto completed = count_of(metrics::Outcome::completed);
  const auto cancelled = count_of(metrics::Outcome::cancelled);
  AttemptGuard done = f.guard();
  done.rebind("a1");
  done.dispatched() = true;
  done.streaming() = true;
  done.observation().record(Event(Event::Completed{}));
  f.drop_on_loop(done);
  AttemptGuard cut = f.guard();
  cut.rebind("a2");
  cut.dispatched() = true;
  cut.observation().record(Event(Event::TextDelta{"par"}));
  f.drop_on_loop(cut);
  auto calls = calls_when(f.plane, 2);
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.argument < b.argument; });
  EXPECT_NE(calls[0].argument.find(R"("attempt_id":"a1","outcome":"completed")"), std::string::npos);
  EXPECT_NE(calls[0].argument.find(R"("usage_incomplete_due_to_disconnect":false})"), std::string::npos);
  EXPECT_EQ(calls[1].argument,
            R"({"request_id":"r1","attempt_id":"a2","outcome":"failed","usage":null,"tool_names":[],)"
            R"("failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled",)"
            R"("provider_detail":null,"refusal_reason":null,"customer_owned":false,"retry_after_seconds":null},)"
            R"("finalize":true,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
            R"("rate_limit_headers":null,"upstream_provider":null,"service_tier":{"served":null,"resolution":"missing"},)"
            R"("dispatched":true,"usage_incomplete_due_to_disconnect":true,"streamed_output":{"text":"par",)"
            R"("reasoning":"","text_overflow_chars":0,"reasoning_overflow_chars":0,"images":0}})");
  EXPECT_EQ(count_of(metrics::Outcome::completed), completed + 1);
  EXPECT_EQ(count_of(metrics::Outcome::cancelled), cancelled + 1);
  auto lines = capture.taken();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tes-gateway-native: {\"event\":\"stream_meter_at_cancel\",\"request_id\":\"r1\","
                      "\"attempt_id\":\"a2\",\"provider_terminal_observed\":false,\"usage_final\":false,"
                      "\"input_tokens\":null,\"output_tokens\":null,\"streamed_text_chars\":3,"
                      "\"streamed_reasoning_chars\":0}\n"),
            lines.end());
  EXPECT_EQ(active_when_idle(f.active), 0u);
}

// Off the run time (a request dropped with it at teardown) the account is
// left over for the one who tears down, on the full retry schedule.
TEST(AttemptGuard, DropWithoutRunTimeIsLeftOverUntilDelivered) {
  Fixture f;
  f.plane.fail("abandon", 1);
  { AttemptGuard g = f.guard(); }
  EXPECT_TRUE(f.plane.calls().empty());
  settlement::deliver_left_over(f.bridge);
  EXPECT_EQ(f.plane.calls(), (std::vector<PlaneCall>{{"abandon", kAbandonCancelled}, {"abandon", kAbandonCancelled}}));
}

// A delivery under way is owed by its own bridge's run alone: another
// gateway in the process does not wait for it at shutdown.
TEST(AttemptGuard, ADeliveryIsOwedOnlyThroughItsOwnBridge) {
  Fixture f;
  Fixture other;
  f.plane.reply("abandon", std::string("{}"), 200ms);
  f.rt.run([&]() -> awaitable<void> {
    auto delivery = settlement::start_delivery(co_await boost::asio::this_coro::executor, f.bridge, f.active,
                                               "abandon", kAbandonCancelled, nullptr);
    EXPECT_EQ(settlement::deliveries_owed(f.bridge.get()), 1u);
    EXPECT_EQ(settlement::deliveries_owed(other.bridge.get()), 0u);
    EXPECT_EQ(co_await settlement::wait_for_end(delivery), settlement::DeliveryState::Stage::delivered);
  });
  EXPECT_EQ(active_when_idle(f.active), 0u);
  EXPECT_EQ(settlement::deliveries_owed(f.bridge.get()), 0u);
}

// A request left over with both an attempt's settle and its own abandon:
// the abandon, its final account, goes out only once the settle has ended,
// its retries included.
TEST(AttemptGuard, LeftOverSettleGoesOutBeforeTheLeftOverAbandon) {
  Fixture f;
  f.plane.fail("settle", 1);
  const std::string settle = R"({"request_id":"r1","attempt_id":"a1"})";
  settlement::deliver_after(std::nullopt, std::make_shared<settlement::DeliveryState>(), f.bridge, f.active,
                            settle, kAbandonCancelled);
  settlement::deliver_detached(std::nullopt, f.bridge, f.active, "settle", settle);
  EXPECT_TRUE(f.plane.calls().empty());
  settlement::deliver_left_over(f.bridge);
  EXPECT_EQ(f.plane.calls(),
            (std::vector<PlaneCall>{{"settle", settle}, {"settle", settle}, {"abandon", kAbandonCancelled}}));
}

// A delivery that starts after the wait for owed deliveries has passed (a
// late reply handled at the very end), torn down with its run time in
// `serve`'s order: the run time goes (replies held), the left-over calls
// are delivered, the bridge shuts down. Whether its first try still waited
// for the only bridge permit or was with the host (which then refuses it:
// a method that raised, or returned something not a string), the call is
// delivered on its schedule, its tries counted across the stop, or gives up
// with its line; never dropped on a refusal nobody heard.
TEST(AttemptGuard, AnAccountOwedWhenTheRunTimeGoesIsStillDelivered) {
  struct Case {
    const char* name;
    bool with_the_host;  // the first try holds the permit, answered slowly
    int failures;        // tries the plane refuses
    std::size_t tries;
    std::size_t give_up_lines;
  };
  const std::vector<Case> cases = {
      {"waiting, taken", false, 0, 1, 0},
      {"waiting, refused on every try", false, 4, 4, 1},
      {"with the host, taken", true, 0, 1, 0},
      {"with the host, refused once", true, 1, 2, 0},
      {"with the host, refused on every try", true, 4, 4, 1},
  };
  for (const Case& c : cases) {
    testing_support::DiagCapture capture;
    ScriptedPlane plane;
    std::shared_ptr<bridge::Bridge> bridge = plane.start(1);
    auto active = std::make_shared<settlement::ActiveCounter>(0);
    if (c.with_the_host) {
      plane.reply("abandon", c.failures > 0 ? std::nullopt : std::optional<std::string>("{}"), 300ms);
      plane.fail("abandon", c.failures - 1);
    } else {
      plane.reply("authenticate", std::string("{}"), 300ms);
      plane.fail("abandon", c.failures);
    }
    std::optional<TestRuntime> rt(std::in_place);
    rt->run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      if (!c.with_the_host) {
        boost::asio::co_spawn(
            ex, [bridge]() -> awaitable<void> { (void)co_await bridge->call("authenticate", "{}"); },
            boost::asio::detached);
        co_await testing_support::sleep_ms(20);
      }
      (void)settlement::start_delivery(ex, bridge, active, "abandon", kAbandonCancelled, nullptr);
      co_await testing_support::sleep_ms(20);
    });
    // The slow call (the account's own first try, or the one before it)
    // is with the host when the run time goes.
    ASSERT_EQ(calls_when(plane, 1).size(), 1u) << c.name;
    stop_as_serve_does(rt, bridge);
    bridge->shutdown();
    EXPECT_EQ(plane.calls_of("abandon").size(), c.tries) << c.name;
    const std::vector<std::string> lines = capture.taken();
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("\"settlement_give_up\"") != std::string::npos;
              })),
              c.give_up_lines)
        << c.name;
  }
}

// A stop tears the run time down while the host still answers "admit"
// (past the grace): the reply, when it comes, is read for the request it
// names (a large one too, and one the document's reader refuses), and that
// request is abandoned before the left-over accounts are said to be done,
// with a line naming it and why.
TEST(LateReply, AnAdmissionAnsweringAfterTheRunTimeWentIsAbandonedBeforeTheStopEnds) {
  const std::string padding(3u << 20, 'x');
  struct Case {
    const char* name;
    std::string reply;
    bool abandoned;
  };
  const std::vector<Case> cases = {
      {"whole", R"({"request_id":"r9","route":[]})", true},
      {"larger than a loop job", R"({"pad":")" + padding + R"(","request_id":"r9"})", true},
      {"refused by the reader", R"({"route":[{"temperature":NaN}],"request_id":"r9"})", true},
      {"naming no request", R"({"route":[]})", false},
  };
  for (const Case& c : cases) {
    testing_support::DiagCapture capture;
    ScriptedPlane plane;
    std::shared_ptr<bridge::Bridge> bridge = plane.start(1);
    auto active = std::make_shared<settlement::ActiveCounter>(0);
    plane.reply("admit", c.reply, 300ms);
    ToldUnserved told;
    std::optional<TestRuntime> rt(std::in_place);
    rt->run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(
          ex,
          [bridge, active, unserved = told.callback()]() -> awaitable<void> {
            (void)co_await settlement::admit_before(bridge, active, "admit", "{}",
                                                    std::chrono::steady_clock::now() + 10s, unserved);
          },
          boost::asio::detached);
      co_await testing_support::sleep_ms(20);
    });
    stop_as_serve_does(rt, bridge);
    // Taken before the bridge goes: what `serve` does next.
    const auto abandons = plane.calls_of("abandon");
    bridge->shutdown();
    expect_late_abandon(abandons, capture.taken(), told, c.abandoned, "stopped", c.name);
  }
}

TEST(AttemptGuard, InputGateRulesTheSettlement) {
  struct Case {
    const char* status;
    std::optional<Event> terminal;
    std::string failure;  // the reported failure as written
  };
  const std::string before_approval =
      R"({"failure_class":"cancelled","safe_message":"Generation cancelled before input approval.",)"
      R"("provider_detail":null,"refusal_reason":null,"customer_owned":false,"retry_after_seconds":null})";
  const std::vector<Case> cases = {
      {R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"no"}})", Event(Event::Completed{}),
       before_approval},
      {R"({"action":"closed"})", Event(Event::Completed{}), before_approval},
      {R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"no"}})",
       Event(Event::Failed{errors::Failure::make(errors::FailureClass::transport, "reset")}),
       R"({"failure_class":"transport","safe_message":"reset","provider_detail":null,"refusal_reason":null,)"
       R"("customer_owned":false,"retry_after_seconds":null})"},
      {R"({"action":"allow"})", Event(Event::Completed{}), "null"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.plane.reply("guardrail_input_status", c.status);
    AttemptGuard g = f.guard();
    g.input_gate() = std::make_shared<guardrails::input::InputGate>("r1", std::chrono::steady_clock::now() + 5s);
    g.rebind("a1");
    g.observation().record(*c.terminal);
    EXPECT_TRUE(f.rt.run([&] { return g.settle("completed", {}, std::nullopt, std::nullopt, false); }));
    auto settles = f.plane.calls_of("settle");
    ASSERT_EQ(settles.size(), 1u) << c.status;
    const bool gated = c.failure != "null";
    EXPECT_NE(settles[0].argument.find(std::string(R"("outcome":")") + (gated ? "failed" : "completed")),
              std::string::npos);
    EXPECT_NE(settles[0].argument.find("\"failure\":" + c.failure + ",\"finalize\":" + (gated ? "true" : "false")),
              std::string::npos)
        << settles[0].argument;
    EXPECT_EQ(f.plane.calls_of("guardrail_input_status").size(), 1u);
    g.disarm_finalized();
  }
}

TEST(AttemptGuard, SettlementInFlightAtTheDropIsNotSentAgain) {
  using namespace boost::asio::experimental::awaitable_operators;
  Fixture f;
  f.plane.reply("settle", std::string("{}"), 200ms);
  AttemptGuard g = f.guard();
  g.rebind("a1");
  g.observation().record(Event(Event::Completed{}));
  // The request's task is cancelled while the final settle is being delivered.
  f.rt.run([&]() -> awaitable<void> {
    boost::asio::steady_timer cancel(co_await boost::asio::this_coro::executor, 20ms);
    co_await (g.settle("completed", {}, std::nullopt, std::nullopt, true) ||
              cancel.async_wait(boost::asio::use_awaitable));
  });
  f.drop_on_loop(g);
  std::this_thread::sleep_for(300ms);  // lets a wrong second call arrive
  EXPECT_EQ(f.plane.calls_of("settle").size(), 1u);
  EXPECT_EQ(f.plane.calls().size(), 1u);
}

// The request's task is cancelled while its final account waits: for the
// only bridge permit (a slow call holds it), or in the sleep before a retry.
// The account still reaches the control plane, once, and the task that
// delivers it is counted until it ends.
TEST(AttemptGuard, AnAccountWhoseCallerLeavesIsStillDelivered) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    bool saturated;      // a slow call holds the only permit
    int settle_failures;  // tries that fail before one is taken
    bool attempt;         // settle an attempt, else abandon the request
  };
  const std::vector<Case> cases = {
      {"settle waiting for the permit", true, 0, true},
      {"abandon waiting for the permit", true, 0, false},
      {"settle in the retry sleep", false, 1, true},
      {"abandon in the retry sleep", false, 1, false},
  };
  for (const Case& c : cases) {
    Fixture f(1);
    const char* method = c.attempt ? "settle" : "abandon";
    f.plane.fail(method, c.settle_failures);
    if (c.saturated) f.plane.reply("authenticate", std::string("{}"), 300ms);
    AttemptGuard g = f.guard();
    if (c.attempt) {
      g.rebind("a1");
      g.observation().record(Event(Event::Completed{}));
    }
    f.rt.run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      g.remember_loop(ex);
      if (c.saturated) {
        boost::asio::co_spawn(
            ex, [b = f.bridge]() -> awaitable<void> { (void)co_await b->call("authenticate", "{}"); },
            boost::asio::detached);
        co_await testing_support::sleep_ms(20);
      }
      boost::asio::steady_timer cancel(ex, 40ms);
      auto account = [&]() -> awaitable<bool> {
        if (c.attempt) co_return co_await g.settle("completed", {}, std::nullopt, std::nullopt, true);
        co_return co_await g.abandon(settlement::request_cancelled_failure());
      };
      co_await (account() || cancel.async_wait(boost::asio::use_awaitable));
    });
    f.drop_on_loop(g);
    const std::size_t expected = (c.saturated ? 1u : 0u) + static_cast<std::size_t>(c.settle_failures) + 1u;
    EXPECT_EQ(calls_when(f.plane, expected).size(), expected) << c.name;
    EXPECT_EQ(active_when_idle(f.active), 0u) << c.name;
    std::this_thread::sleep_for(50ms);  // lets a wrong extra call arrive
    EXPECT_EQ(f.plane.calls_of(method).size(), static_cast<std::size_t>(c.settle_failures) + 1u) << c.name;
    EXPECT_EQ(f.plane.calls().size(), expected) << c.name;
  }
}

// A non-final settlement still being delivered when the request's task is
// dropped is followed, never repeated beside it: once it was taken the
// request is abandoned; once it gave up it goes out again as the final
// account. Nothing about the attempt follows its final settlement.
TEST(AttemptGuard, ANonFinalSettlementInFlightAtTheDropIsFollowed) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::chrono::milliseconds slow;  // the first try's answer takes this long
    int failures;                     // tries that fail before one is taken
    std::vector<std::pair<std::string, bool>> expected;  // (method, finalize) in order
  };
  const std::vector<Case> cases = {
      {"slow, then taken", 300ms, 0, {{"settle", false}, {"abandon", false}}},
      {"taken on a retry", 0ms, 2, {{"settle", false}, {"settle", false}, {"settle", false}, {"abandon", false}}},
      {"given up", 0ms, 4,
       {{"settle", false}, {"settle", false}, {"settle", false}, {"settle", false}, {"settle", true}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.slow.count() > 0) f.plane.reply("settle", std::string("{}"), c.slow);
    f.plane.fail("settle", c.failures);
    const auto cancelled = count_of(metrics::Outcome::cancelled);
    AttemptGuard g = f.guard();
    g.rebind("a1");
    f.rt.run([&]() -> awaitable<void> {
      boost::asio::steady_timer cancel(co_await boost::asio::this_coro::executor, 40ms);
      co_await (g.settle("failed", {}, std::nullopt, std::nullopt, false) ||
                cancel.async_wait(boost::asio::use_awaitable));
    });
    f.drop_on_loop(g);
    EXPECT_EQ(active_when_idle(f.active), 0u) << c.name;
    std::this_thread::sleep_for(50ms);  // lets a wrong extra call arrive
    std::vector<std::pair<std::string, bool>> seen;
    for (const PlaneCall& call : f.plane.calls()) {
      seen.emplace_back(call.method, call.argument.find(R"("finalize":true)") != std::string::npos);
    }
    EXPECT_EQ(seen, c.expected) << c.name;
    if (c.failures < 4) {
      EXPECT_EQ(count_of(metrics::Outcome::cancelled), cancelled + 1) << c.name;
    }
  }
}

// A held answer (its output not streamed as it comes) cut by a drop or a
// cancelled settle never reached the client: settled as cut, whatever the
// provider finished. A streamed one is settled by what the provider ended.
TEST(AttemptGuard, AHeldAnswerCutIsSettledAsCancelled) {
  struct Case {
    const char* name;
    bool streaming;
    bool dropped;  // else settle_cancelled
    const char* expected;
  };
  const std::string& held = kCutAccount;
  const std::string& streamed = kFinishedAccount;
  const std::vector<Case> cases = {
      {"held, dropped", false, true, "held"},
      {"held, cancelled settle", false, false, "held"},
      {"streamed, dropped", true, true, "streamed"},
      {"streamed, cancelled settle", true, false, "streamed"},
  };
  for (const Case& c : cases) {
    Fixture f;
    AttemptGuard g = f.answered(c.streaming);
    if (c.dropped) {
      f.drop_on_loop(g);
    } else {
      EXPECT_TRUE(f.rt.run([&] { return g.settle_cancelled({}, std::nullopt); })) << c.name;
    }
    auto calls = calls_when(f.plane, 1);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const bool is_held = std::string(c.expected) == "held";
    EXPECT_NE(calls[0].argument.find(is_held ? held : streamed), std::string::npos) << c.name << calls[0].argument;
    EXPECT_NE(calls[0].argument.find(is_held ? R"("usage_incomplete_due_to_disconnect":true)"
                                             : R"("usage_incomplete_due_to_disconnect":false)"),
              std::string::npos)
        << c.name;
  }
}

// Records how the delivery it follows ended.
struct RecordingFollower final : settlement::Follower {
  explicit RecordingFollower(std::shared_ptr<std::vector<bool>> told) : told(std::move(told)) {}
  void ended(bool delivered) override { told->push_back(delivered); }
  std::shared_ptr<std::vector<bool>> told;
};

// The client leaves (the request's task is cancelled, then dropped) while a
// final settle is being delivered. A held answer reached nobody: once no try
// was taken, the tries left carry the cut account, and the request, dropped
// before its account stood, counts as cancelled. A try taken stands; a
// streamed answer, and one whose follower hands it on, keep their account.
TEST(AttemptGuard, AHeldAnswerWhoseClientLeftBeforeAnyTryWasTakenCarriesTheCutAccount) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    bool streaming;
    bool followed;
    bool first_try_slow;  // in flight at the drop, then taken; else refused
    std::vector<std::string> expected;  // the outcomes sent, in order
    metrics::Outcome counted;
  };
  const std::string& cut = kCutAccount;
  const std::string& kept = kFinishedAccount;
  const std::vector<Case> cases = {
      {"held, first try refused", false, false, false, {kept, cut}, metrics::Outcome::cancelled},
      // The control plane holds the finished account: so does the counter.
      {"held, first try with the bridge and taken", false, false, true, {kept}, metrics::Outcome::completed},
      {"streamed, first try refused", true, false, false, {kept, kept}, metrics::Outcome::completed},
      {"followed, first try refused", false, true, false, {kept, kept}, metrics::Outcome::completed},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.first_try_slow) {
      f.plane.reply("settle", std::string("{}"), 200ms);
    } else {
      f.plane.fail("settle", 1);
    }
    auto told = std::make_shared<std::vector<bool>>();
    const std::uint64_t before = count_of(c.counted);
    AttemptGuard g = f.answered(c.streaming);
    f.rt.run([&]() -> awaitable<void> {
      boost::asio::steady_timer leaves(co_await boost::asio::this_coro::executor, 40ms);
      auto settling = [&]() -> awaitable<bool> {
        if (!c.followed) co_return co_await g.settle("completed", {}, std::nullopt, std::nullopt, true);
        co_return co_await g.settle_followed("completed", {}, std::nullopt, std::nullopt,
                                             std::make_unique<RecordingFollower>(told));
      };
      co_await (settling() || leaves.async_wait(boost::asio::use_awaitable));
    });
    f.drop_on_loop(g);
    EXPECT_EQ(active_when_idle(f.active), 0u) << c.name;
    std::this_thread::sleep_for(50ms);  // lets a wrong extra call arrive
    const std::vector<PlaneCall> calls = f.plane.calls();
    ASSERT_EQ(calls.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_NE(calls[i].argument.find(c.expected[i]), std::string::npos) << c.name << " " << calls[i].argument;
      const bool is_cut = c.expected[i] == cut;
      EXPECT_NE(calls[i].argument.find(is_cut ? R"("usage_incomplete_due_to_disconnect":true)"
                                              : R"("usage_incomplete_due_to_disconnect":false)"),
                std::string::npos)
          << c.name;
    }
    EXPECT_EQ(*told, c.followed ? std::vector<bool>{true} : std::vector<bool>{}) << c.name;
    EXPECT_EQ(count_of(c.counted), before + 1) << c.name;
  }
}

// Once a stop has let its run's last answers out, an answer whose final
// account begins can no longer reach its client: an account that would say
// it did is the cut's, whether its output was held or streamed, and the
// answer is not given (false; a follower is told it was not taken). A
// failure, or a cut, keeps its own account. What began before the close is
// in the close's reading; a later run through the bridge starts afresh.
TEST(AttemptGuard, AnAnswerWhoseAccountBeginsOnceTheAnswersClosedIsSettledAsCut) {
  struct Case {
    const char* name;
    const char* outcome;
    std::optional<errors::Failure> failure;
    bool streaming;
    bool followed;
    std::string expected;  // in the one settle sent
    bool given;            // what the settle returns
  };
  const errors::Failure transport = errors::Failure::make(errors::FailureClass::transport, "reset");
  const std::vector<Case> cases = {
      {"held, completed", "completed", std::nullopt, false, false, kCutAccount, false},
      {"streamed, completed", "completed", std::nullopt, true, false, kCutAccount, false},
      {"followed, completed", "completed", std::nullopt, false, true, kCutAccount, false},
      {"held, incomplete", "incomplete", std::nullopt, false, false, kCutAccount, false},
      {"held, failed", "failed", transport, false, false,
       R"("outcome":"failed","usage":null,"tool_names":[],"failure":{"failure_class":"transport",)", true},
      {"held, cancelled", "failed", settlement::request_cancelled_failure(), false, false, kCutAccount, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto told = std::make_shared<std::vector<bool>>();
    AttemptGuard g = f.answered(c.streaming);
    const settlement::RunAccounts before = settlement::close_answers(f.bridge.get());
    const bool given = f.rt.run([&]() -> awaitable<bool> {
      if (!c.followed) co_return co_await g.settle(c.outcome, {}, std::nullopt, c.failure, true);
      co_return co_await g.settle_followed(c.outcome, {}, std::nullopt, c.failure,
                                           std::make_unique<RecordingFollower>(told));
    });
    EXPECT_EQ(given, c.given) << c.name;
    const std::vector<PlaneCall> calls = f.plane.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_NE(calls[0].argument.find(c.expected), std::string::npos) << c.name << " " << calls[0].argument;
    EXPECT_EQ(*told, c.followed ? std::vector<bool>{false} : std::vector<bool>{}) << c.name;
    // No answer's account began after the close.
    EXPECT_EQ(settlement::run_accounts(f.bridge.get()).answers, before.answers) << c.name;
    settlement::deliver_left_over(f.bridge);
  }
  // Counted while open, in the close's reading; forgotten with the run.
  Fixture f;
  AttemptGuard g = f.answered(false);
  EXPECT_TRUE(f.rt.run([&] { return g.settle("completed", {}, std::nullopt, std::nullopt, true); }));
  EXPECT_NE(f.plane.calls().at(0).argument.find(kFinishedAccount), std::string::npos);
  EXPECT_EQ(settlement::close_answers(f.bridge.get()).answers, 1u);
  settlement::deliver_left_over(f.bridge);
  EXPECT_EQ(settlement::run_accounts(f.bridge.get()).answers, 0u);
}

// A follower learns how the delivery ended on the delivery's own task,
// before the caller waiting for it resumes, whether the control plane took
// the call or it gave up; with nothing to send it is told at once.
TEST(AttemptGuard, AFollowerIsToldTheEndBeforeTheCallerResumes) {
  struct Case {
    const char* name;
    int failures;
    bool bound;  // an attempt is bound, else nothing is sent
    bool expected;
  };
  const std::vector<Case> cases = {
      {"taken on a retry", 1, true, true},
      {"given up", 4, true, false},
      {"nothing to send", 0, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    testing_support::DiagCapture quiet;
    f.plane.fail("settle", c.failures);
    auto told = std::make_shared<std::vector<bool>>();
    AttemptGuard g = f.guard();
    if (c.bound) g.rebind("a1");
    std::vector<bool> seen_on_return;
    const bool delivered = f.rt.run([&]() -> awaitable<bool> {
      const bool taken = co_await g.settle_followed("completed", {}, std::nullopt, std::nullopt,
                                                    std::make_unique<RecordingFollower>(told));
      seen_on_return = *told;
      co_return taken;
    });
    EXPECT_EQ(delivered, c.expected) << c.name;
    EXPECT_EQ(seen_on_return, std::vector<bool>{c.expected}) << c.name;
    EXPECT_EQ(f.plane.calls_of("settle").size(), c.bound ? static_cast<std::size_t>(std::min(c.failures + 1, 4)) : 0u)
        << c.name;
  }
}

// An admission reply the request no longer waits for is honoured: the
// request it admitted is abandoned, by why the caller stopped waiting.
TEST(LateReply, AnAdmissionNobodyWaitsForIsAbandoned) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::optional<std::string> reply;   // none: a public error
    std::chrono::milliseconds deadline;  // from the call
    bool client_leaves;                  // the caller is cancelled at 30 ms
    bool answered;                       // the caller got the reply
    std::string abandon;                 // the abandon argument, empty for none
  };
  const std::string admitted = R"({"request_id":"r9","route":[]})";
  const std::vector<Case> cases = {
      {"in time", admitted, 5000ms, false, true, ""},
      {"after the deadline", admitted, 50ms, false, false,
       R"({"request_id":"r9","failure":{"failure_class":"timeout","safe_message":"gateway execution deadline exceeded"}})"},
      {"after the client left", admitted, 5000ms, true, false,
       R"({"request_id":"r9","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})"},
      {"a refusal after the deadline", std::nullopt, 50ms, false, false, ""},
      {"an escalation after the deadline", std::string(R"({"escalate":true})"), 50ms, false, false, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.plane.reply("admit", c.reply, 200ms);
    ToldUnserved told;
    std::optional<bridge::CallResult> got = f.rt.run([&]() -> awaitable<std::optional<bridge::CallResult>> {
      auto admit = settlement::admit_before(f.bridge, f.active, "admit", "{}",
                                            std::chrono::steady_clock::now() + c.deadline, told.callback());
      // A reply taken is taken over by the caller.
      if (!c.client_leaves) {
        std::optional<settlement::OwnedReply> taken = co_await std::move(admit);
        if (taken) co_return taken->take();
        co_return std::nullopt;
      }
      boost::asio::steady_timer leave(co_await boost::asio::this_coro::executor, 30ms);
      auto raced = co_await (std::move(admit) || leave.async_wait(boost::asio::use_awaitable));
      if (raced.index() == 0 && std::get<0>(raced)) co_return std::get<0>(raced)->take();
      co_return std::nullopt;
    });
    EXPECT_EQ(got.has_value(), c.answered) << c.name;
    if (c.answered) {
      EXPECT_EQ(**got, admitted) << c.name;
    }
    std::this_thread::sleep_for(300ms);  // the late reply, and a wrong abandon, arrive
    EXPECT_EQ(active_when_idle(f.active), 0u) << c.name;
    const auto abandons = f.plane.calls_of("abandon");
    if (c.abandon.empty()) {
      EXPECT_TRUE(abandons.empty()) << c.name;
      EXPECT_TRUE(told.ids().empty()) << c.name;
    } else {
      ASSERT_EQ(abandons.size(), 1u) << c.name;
      EXPECT_EQ(abandons[0].argument, c.abandon) << c.name;
      EXPECT_EQ(told.ids(), std::vector<std::string>{"r9"}) << c.name;
    }
  }
}

}  // namespace

namespace {

// A reply its caller took is owned until the caller takes the account
// over: let go before (the caller unwound at a later wait), the request it
// admitted is abandoned once as cancelled, a large reply read off the loop.
TEST(LateReply, AnAdmissionTakenAndLetGoIsAbandonedOnce) {
  const std::string padding(3u << 20, 'x');
  struct Case {
    const char* name;
    std::string reply;
    bool released;
    bool abandoned;
  };
  const std::vector<Case> cases = {
      {"let go", R"({"request_id":"r9","route":[]})", false, true},
      {"let go, larger than a loop job", R"({"pad":")" + padding + R"(","request_id":"r9"})", false, true},
      {"taken over", R"({"request_id":"r9","route":[]})", true, false},
      {"naming no request", R"({"route":[]})", false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    testing_support::DiagCapture lines;
    ToldUnserved told;
    f.plane.reply("admit", c.reply);
    f.rt.run([&]() -> awaitable<void> {
      std::optional<settlement::OwnedReply> taken = co_await settlement::admit_before(
          f.bridge, f.active, "admit", "{}", std::chrono::steady_clock::now() + 5s, told.callback());
      EXPECT_TRUE(taken.has_value()) << c.name;
      if (taken && c.released) taken->release();
      // Moved on, as a request's road hands it along: one owner at a time.
      std::optional<settlement::OwnedReply> moved = std::move(taken);
    });
    EXPECT_EQ(active_when_idle(f.active), 0u) << c.name;
    if (!c.abandoned) std::this_thread::sleep_for(100ms);  // a wrong abandon arrives
    expect_late_abandon(f.plane.calls_of("abandon"), lines.taken(), told, c.abandoned, "caller_left", c.name);
  }
}

TEST(LateReply, TheRequestAnAdmissionNamesIsReadFromItsTopLevel) {
  struct Case {
    std::string reply;
    std::optional<std::string> named;
  };
  const std::vector<Case> cases = {
      {R"({"route":[],"request_id":"r1"})", "r1"},
      {R"({"request_id":"r1","request_id":"r2"})", "r2"},
      {R"({"request_id":"r1","request_id":null})", std::nullopt},
      {R"({"request_id":"r\u00e9"})", "r\xc3\xa9"},
      {R"({"request_id":"r1","route":[{"x":1e400}]})", "r1"},
      {R"({"request_id":""})", std::nullopt},
      {R"({"request_id":7})", std::nullopt},
      {R"({"nested":{"request_id":"r1"}})", std::nullopt},
      {R"({"request_id":"r1","escalate":"host policy"})", std::nullopt},
      {R"("r1")", std::nullopt},
      // The positional form names its request first, read as forgivingly.
      {R"(["r1"])", "r1"},
      {"\xEF\xBB\xBF" R"( ["r1",7,NaN,[[[)", "r1"},
      {R"(["r\u00e9",{"request_id":"r2"}])", "r\xc3\xa9"},
      {R"(["r1","a","b",true,"c","d","e",[{"temperature":NaN}]])", "r1"},
      {R"(["r1"] trailing text)", "r1"},
      {R"([{"request_id":"r1"}])", std::nullopt},
      {R"([7,"r1"])", std::nullopt},
      {R"([""])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([NaN,"r1"])", std::nullopt},
      {R"(["r\ud800"])", std::nullopt},
      // What the strict reader refuses still names its request: numbers
      // JSON has no name for (as Python's json.dumps writes a NaN, an
      // infinity, or the 1e400 it read as one), escapes that do not read,
      // nesting past the reader's depth, a byte-order mark, text after the
      // object, a text cut short.
      {R"({"request_id":"r1","route":[{"upstream_payload":{"temperature":NaN}}]})", "r1"},
      {R"({"route":[{"upstream_payload":{"temperature":Infinity}}],"request_id":"r1"})", "r1"},
      {R"({"a":-Infinity,"request_id":"r1","b":NaN})", "r1"},
      {R"({"route":[{"messages":[{"content":"\ud800"}]}],"request_id":"r1"})", "r1"},
      {R"({"route":[{"messages":[{"content":"\q\x"}]}],"request_id":"r1"})", "r1"},
      {R"({"route":"\"}]{[","request_id":"r1"})", "r1"},
      {"\xEF\xBB\xBF" R"({"request_id":"r1"})", "r1"},
      {R"({"request_id":"r1"} trailing text)", "r1"},
      {R"({"request_id":"r1"} [])", "r1"},
      {R"({"request_id":"r1")", "r1"},
      {R"({"request_id":"r1","route":[[[)", "r1"},
      {std::string(R"({"route":)") + std::string(200, '[') + std::string(200, ']') + R"(,"request_id":"r1"})", "r1"},
      {std::string(R"({"route":)") + std::string(200, '[') + R"("request_id":"r2")" + std::string(200, ']') +
           R"(,"request_id":"r1"})",
       "r1"},
      // Nesting is counted, not kept: a mebibyte of it is read in place.
      {R"({"request_id":"r1","route":)" + std::string(1u << 20, '['), "r1"},
      {R"({"request\u005fid":"r1"})", "r1"},
      {R"({"request_id":"r\ud800"})", std::nullopt},
      {R"({"request_id":NaN})", std::nullopt},
      {R"({"request_id":"r1","escalate":NaN})", std::nullopt},
      {R"({"nested":{"request_id":"r1"},"x":NaN})", std::nullopt},
      {R"(NaN {"request_id":"r1"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(settlement::admitted_request_id(c.reply), c.named) << c.reply;
}

}  // namespace
