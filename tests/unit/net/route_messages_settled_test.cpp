// The messages answer to an attempt the ladder decided: a refusal shown as
// a turn, a failure as its error (or, to a streaming client, inside a whole
// event stream), the served headers of the attempt, and the account the
// ladder left owed settled once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "net/run_time.h"
#include "net/scripted_bridge.h"
#include "route_messages/results.h"
#include "route_messages/surface.h"

namespace {

using events::Event;

struct Case {
  const char* name;
  std::vector<Event> events;
  bool stream;
  bool empty_completion;
  int status;
  const char* content_type;
  const char* body_part;  // found in the body
};

std::string header(const server::http::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

TEST(MessagesSettled, AnswersFromTheSettledEvents) {
  const Event refusal_end(Event::Failed{errors::Failure::make(errors::FailureClass::refusal, "refused")});
  const Event timeout_end(Event::Failed{errors::Failure::make(errors::FailureClass::timeout, "slow")});
  const errors::PublicError refused = errors::Failure::make(errors::FailureClass::refusal, "refused").public_error();
  const errors::PublicError timeout = errors::Failure::make(errors::FailureClass::timeout, "slow").public_error();
  const Case cases[] = {
      // Refusal text before a refusal makes the list end as a turn; a whole
      // Anthropic message still cannot hold refusal text, so that answer is
      // the refusal's error, while a stream carries it as events.
      {"a refused turn, streamed", {Event(Event::RefusalDelta{"no"}), refusal_end}, true, false, 200,
       "text/event-stream; charset=utf-8", "event: message_start"},
      {"a refused turn, whole", {Event(Event::RefusalDelta{"no"}), refusal_end}, false, false, refused.status_code,
       "application/json", "\"refusal_reason\""},
      {"a failure", {Event(Event::TextDelta{"par"}), timeout_end}, false, false, timeout.status_code,
       "application/json", "\"type\":\"error\""},
      {"a failure to a streaming client", {Event(Event::TextDelta{"par"}), timeout_end}, true, false, 200,
       "text/event-stream; charset=utf-8", "event: error"},
      {"a completion", {Event(Event::TextDelta{"hi"}), Event(Event::Completed{})}, false, true, 200,
       "application/json", "\"text\":\"hi\""},
      {"a streamed completion", {Event(Event::TextDelta{"hi"}), Event(Event::Completed{})}, true, false, 200,
       "text/event-stream; charset=utf-8", "event: message_stop"},
  };
  testing_support::RunTime rt;
  for (const Case& c : cases) {
    testing_support::ScriptedPlane plane;
    std::shared_ptr<bridge::Bridge> bridge = plane.start();
    route_road::Admitted a;
    a.surface = &route_messages::kMessagesSurface;
    a.guard.emplace(bridge, std::make_shared<settlement::ActiveCounter>(0), "req-1", std::chrono::steady_clock::now());
    a.guard->rebind("a1");
    a.admission.request_id = "req-1";
    a.admission.alias = "alias";
    a.admission.stream = c.stream;
    waterfall::SettledAttempt settled;
    settled.events = c.events;
    settled.depth = 0;
    settled.empty_completion = c.empty_completion;
    const std::string outcome = c.events.back().is<Event::Failed>() ? "failed" : "completed";
    settled.account.outcome = outcome;
    if (const auto* failed = c.events.back().get_if<Event::Failed>()) settled.account.failure = failed->failure;
    server::http::Response r = rt.run(route_road::settled_answer(a, std::move(settled), route_messages::kMessagesEncoders));
    const auto settles = plane.calls_of("settle");
    ASSERT_EQ(settles.size(), 1u) << c.name;
    EXPECT_EQ(boost::json::parse(settles.front().argument).at("outcome"), outcome.c_str()) << c.name;
    a.guard.reset();
    bridge->shutdown();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(header(r, "content-type"), c.content_type) << c.name;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.name << ": " << r.body;
    // Served headers go only with answers, never with errors.
    EXPECT_EQ(header(r, "x-request-id"), r.status == 200 ? "req-1" : "") << c.name;
    EXPECT_EQ(header(r, "x-gateway-warning"), c.empty_completion ? "empty_completion" : "") << c.name;
  }
}

}  // namespace
