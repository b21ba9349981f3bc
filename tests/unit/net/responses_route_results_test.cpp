// Non-streamed Responses results against a scripted control plane: the
// answer, what the attempt is settled with, what "remember" receives for
// continuation, and what a keyed answer leaves in the replay store.

#include <gtest/gtest.h>

#include <variant>

#include <boost/json/parse.hpp>

#include "admission/admission.h"
#include "net/road_answer.h"
#include "replay/store/store.h"
#include "respond/cached.h"
#include "respond/respond.h"
#include "responses_retention/retention.h"
#include "route_responses/results.h"
#include "runtime/event.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"

namespace {

using boost::asio::awaitable;
using events::Event;
using server::http::Response;
using testing_support::DiagCapture;
namespace ev = testing_support;

// The Responses route's own surface is its handler's; its answers render
// errors in the same shape.
const route_road::Surface kSurface = [] {
  // Only the error renderer is filled in, and the rest of the surface keeps its defaults. The
  // object has static storage because RoadAnswer keeps its address, not a copy, in the admitted
  // request.
  route_road::Surface s;
  s.render = respond::error_response;
  return s;
}();

// Builds the admission by passing a JSON document through the real reader, so a test starts from a
// parsed plan with a single route. The request id "r1" matches the one RoadAnswer gives the
// attempt guard, and the alias "a" differs from the exact model "m" so that a test can tell which
// of them an answer shows.
admission::Admission admit(bool stream) {
  std::string doc = std::string(R"({"request_id":"r1","alias":"a","alias_revision_id":"rev","stream":)") +
                    (stream ? "true" : "false") +
                    R"(,"include_usage":false,"exact_model_id":"m","route_reason":"why","route":[)"
                    R"({"provider":"p","deployment_id":"d","dialect":"openai_responses",)"
                    R"("url":"https://api.example.com/v1/responses","headers":{},"timeout_seconds":30,"idempotency_key":"k"}],)"
                    R"("maximum_total_attempts":3,"maximum_same_deployment_attempts":2})";
  auto read = admission::read_admission(boost::json::parse(doc));
  EXPECT_TRUE(read) << doc;
  return *read;
}

// The key is the same on each call, but every fixture creates its own replay store, so one test
// case cannot find a reply that another one published.
replay::ReplayKey replay_key() { return replay::ReplayKey{"org", "id", "responses", "rev", "op", "body", std::nullopt}; }

errors::Failure refusal_failure() { return errors::Failure::refusal(errors::RefusalReason::content_policy); }

// Adds the Responses encoders and short readings of the plane's calls to the shared road fixture.
// The using-declaration is needed because the `settled` overload declared here would otherwise
// hide the base class's, including the one without arguments that `settled_outcome` calls.
struct Fixture : testing_support::RoadAnswer {
  Fixture() : RoadAnswer(kSurface, replay_key()) {}
  using RoadAnswer::settled;

  // True when a later request with the same key finds a stored reply.
  bool published() { return replay().has_value(); }
  // Folds the single settlement into one string: the outcome alone when its failure is not an
  // object, as in "completed", or the outcome and failure class joined, as in "failed:refusal".
  // The base `settled()` already reports a test failure unless exactly one settle call was made,
  // and the empty object it returns for none becomes "" here.
  std::string settled_outcome() {
    const boost::json::object arg = settled();
    if (arg.empty()) return "";
    std::string s(arg.at("outcome").as_string());
    if (const auto* failure = arg.at("failure").if_object()) {
      s += ":" + std::string(failure->at("failure_class").as_string());
    }
    return s;
  }
  // The methods called, in order, with "remember" and "settle" only.
  std::vector<std::string> order() {
    // Other calls, such as "seal_reasoning_content", are left out, so a comparison with this list
    // checks the order and number of these two methods and nothing else.
    std::vector<std::string> out;
    for (const auto& c : plane.calls()) {
      if (c.method == "remember" || c.method == "settle") out.push_back(c.method);
    }
    return out;
  }

  Response respond(std::vector<Event> events, bool stream, std::optional<replay::OwnerLease> held = std::nullopt,
                   std::shared_ptr<runtime::Event> settling = nullptr) {
    // The guard must be given the flag before the next line moves the pointer away; in the other
    // order it would receive null.
    a.guard->tell_settling(settling);
    a.settling = std::move(settling);
    // The same `stream` value goes into the admission and to the ending, so the plan and the
    // requested form of the answer always agree.
    return collected(admit(stream), std::move(events), stream, route_responses::kResponsesEncoders, std::move(held));
  }
  // The ladder decided this attempt and left its account, `outcome`, for
  // the route to settle.
  Response settled(std::vector<Event> events, bool stream, std::optional<replay::OwnerLease> held = std::nullopt,
                   std::string outcome = "completed") {
    // The account comes from `outcome` alone and is not derived from the events, so a caller whose
    // events end in failure has to pass "failed" to make the two agree.
    waterfall::SettledAttempt s;
    s.events = std::move(events);
    std::optional<errors::Failure> failure;
    // Has to run before `outcome` is moved into the account below. A "failed" account reads back
    // through `settled_outcome` as "failed:provider_internal"; any other outcome carries no
    // failure.
    if (outcome == "failed") failure = errors::Failure::make(errors::FailureClass::provider_internal, "failed");
    s.account = waterfall::OwedAccount{std::move(outcome), {}, std::nullopt, std::move(failure)};
    return RoadAnswer::settled(admit(stream), std::move(s), route_responses::kResponsesEncoders, std::move(held));
  }
};

TEST(ResponsesResults, CompletedAnswerIsRememberedThenSettledThenPublished) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "whole event stream" : "response object");
    Fixture f;
    const Response r = f.respond({ev::text("Hi"), ev::completed()}, stream, f.lease());
    EXPECT_EQ(r.status, 200);
    if (stream) {
      EXPECT_NE(r.body.find("event: response.created"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("event: response.completed"), std::string::npos) << r.body;
    } else {
      const auto body = boost::json::parse(r.body).as_object();
      EXPECT_EQ(body.at("object"), "response");
      EXPECT_EQ(body.at("status"), "completed");
      // The client sees the alias it asked for, not the exact model id "m".
      EXPECT_EQ(body.at("model"), "a");
    }
    EXPECT_EQ(f.order(), (std::vector<std::string>{"remember", "settle"}));
    EXPECT_EQ(f.settled_outcome(), "completed");
    // The expected argument is built by tracking the same two events by hand, so the whole text is
    // compared. No carrier is expected because the output holds no reasoning.
    responses_retention::ResponsesRetention expected;
    expected.track(ev::text("Hi"));
    expected.track(ev::completed());
    EXPECT_EQ(f.plane.calls_of("remember").at(0).argument,
              responses_retention::remember_argument("r1", expected, std::nullopt));
    EXPECT_TRUE(f.published());
  }
}

// A continuation the control plane could not store does not take the
// settled answer from the client; a diagnostic line says so.
TEST(ResponsesResults, ARememberFailureStillDeliversTheSettledAnswer) {
  Fixture f;
  f.plane.fail("remember", 1);
  // Has to exist before the request runs in order to catch the line written during it.
  DiagCapture diag;
  const Response r = f.respond({ev::text("Hi"), ev::completed()}, false, f.lease());
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("text":"Hi")"), std::string::npos) << r.body;
  EXPECT_EQ(f.settled_outcome(), "completed");
  // An assertion rather than an expectation, since the checks below index the first line.
  ASSERT_EQ(diag.taken().size(), 1u);
  EXPECT_NE(diag.taken()[0].find(R"("event":"responses_continuation_not_remembered","request_id":"r1")"),
            std::string::npos)
      << diag.taken()[0];
  EXPECT_TRUE(f.published());
}

TEST(ResponsesResults, RefusalIsAnsweredAsACompletionSettledAsTheRefusalAndNotRemembered) {
  Fixture f;
  // The client gets a 200 that carries the refusal text while the account is settled as failed:
  // the answer's status and the settled outcome are separate results.
  const Response r = f.respond({ev::refusal("No."), ev::failed(refusal_failure())}, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("refusal":"No.")"), std::string::npos) << r.body;
  EXPECT_EQ(f.settled_outcome(), "failed:refusal");
  EXPECT_TRUE(f.plane.calls_of("remember").empty());
}

TEST(ResponsesResults, FailuresSettleFailedForgetNothingAndGiveTheKeyUp) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    // Makes the plane fail the one sealing call. Reasoning content in a completed answer needs
    // that call, so even an output with a proper terminal then ends as a malformed response.
    bool seal_fails;
    const char* settled;
  };
  const std::vector<Case> cases = {
      {"no terminal", {ev::text("x")}, false, "failed:malformed_response"},
      {"provider failure", {ev::text("x"), ev::provider_failed()}, false, "failed:provider_internal"},
      {"refusal without refusal text", {ev::failed(refusal_failure())}, false, "failed:refusal"},
      {"sealing refused", {ev::reasoning_content("why"), ev::text("x"), ev::completed()}, true,
       "failed:malformed_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    DiagCapture diag;
    if (c.seal_fails) f.plane.fail("seal_reasoning_content", 1);
    const Response r = f.respond(c.events, false, f.lease());
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(f.settled_outcome(), c.settled);
    EXPECT_TRUE(f.plane.calls_of("remember").empty());
    EXPECT_FALSE(f.published());
  }
}

TEST(ResponsesResults, AnUndeliveredSettlementAnswers500) {
  Fixture f;
  // Enough failures that the settlement is never taken. The output itself completed, yet the
  // client gets an error and the key is not published, because an answer depends on its
  // settlement.
  f.plane.fail("settle", 4);
  const Response r = f.respond({ev::text("Hi"), ev::completed()}, false, f.lease());
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(f.published());
}

// A held answer's final settle may run past a deadline its reader keeps (a
// WebSocket session's frame deadline): the guard raises the request's
// `settling` flag once that settle begins, even one never taken, and the
// flag goes with the answer; an error's final settle raises it too, so that
// the error follows its account as an answer does.
TEST(ResponsesResults, TheFinalSettleOfAHeldAnswerRaisesTheRequestsSettlingFlag) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool stream;
    int settle_failures;
    bool raised;
  };
  const std::vector<Case> cases = {
      {"event stream", {ev::text("Hi"), ev::completed()}, true, 0, true},
      {"response object", {ev::text("Hi"), ev::completed()}, false, 0, true},
      {"refusal", {ev::refusal("No."), ev::failed(refusal_failure())}, true, 0, true},
      {"settlement never taken", {ev::text("Hi"), ev::completed()}, true, 4, true},
      {"no terminal", {ev::text("x")}, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.settle_failures > 0) f.plane.fail("settle", c.settle_failures);
    // The test keeps its own reference, so the flag can still be read after `respond` has moved
    // its copy into the request.
    auto settling = std::make_shared<runtime::Event>();
    const Response r = f.respond(c.events, c.stream, f.lease(), settling);
    EXPECT_EQ(settling->is_set(), c.raised);
    if (r.status == 200) {
      // Compares pointers: the answer must carry this very flag, not another one that is also set.
      EXPECT_EQ(r.settling, settling);
    }
  }
}

// The ladder's answer is rendered, never remembered, and its owed account
// settled once as every whole answer's is.
TEST(ResponsesSettledResults, RenderedThenSettledNeverRemembered) {
  {
    SCOPED_TRACE("failed, JSON: the error, key given up");
    Fixture f;
    const Response r = f.settled({ev::text("x"), ev::provider_failed()}, false, f.lease(), "failed");
    EXPECT_NE(r.status, 200);
    EXPECT_FALSE(f.published());
    EXPECT_EQ(f.order(), std::vector<std::string>{"settle"});
  }
  {
    SCOPED_TRACE("failed, stream: 200 with the failure frames, never published");
    Fixture f;
    // The same events and account as the block above, now streamed: the failure travels inside the
    // body, so the status stays 200 and the key is still given up.
    const Response r = f.settled({ev::text("x"), ev::provider_failed()}, true, f.lease(), "failed");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("event: response.failed"), std::string::npos) << r.body;
    EXPECT_FALSE(f.published());
    EXPECT_EQ(f.settled_outcome(), "failed:provider_internal");
  }
  {
    SCOPED_TRACE("keyed stream: published and replayed byte for byte");
    Fixture f;
    const Response r = f.settled({ev::text("Hi"), ev::completed()}, true, f.lease());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.settled_outcome(), "completed");
    // Claims the key again as a later request would, and gets the stored reply only if the first
    // answer was published.
    const std::optional<Response> again = f.replay();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, r.body);
  }
  {
    SCOPED_TRACE("converted refusal: answered");
    Fixture f;
    const Response r = f.settled({ev::refusal("No."), ev::failed(refusal_failure())}, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("refusal":"No.")"), std::string::npos) << r.body;
  }
  // The events have no terminal while the account left by the ladder says "completed" by default.
  // The route still answers with an error and settles once as failed, so the account is not passed
  // on unchecked.
  Fixture f;
  EXPECT_NE(f.settled({ev::text("x")}, false).status, 200);
  EXPECT_EQ(f.order(), std::vector<std::string>{"settle"});
  // Compares just the six letters of "failed", leaving the failure class open; a "completed"
  // account would give "comple" and not match.
  EXPECT_EQ(f.settled_outcome().substr(0, 6), "failed");
}

}  // namespace
