// Streaming output guardrails against a scripted control plane: what each
// decision is asked, what is released, how segments close, and the bounds
// on pending text and on the request deadline.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guardrails/enforce/stream_guardrails.h"
#include "guardrails/output.h"
#include "net/run_time.h"
#include "net/scripted_bridge.h"
#include "support/event_builders.h"

namespace {

using events::Event;
using guardrails::StreamGuardrails;
namespace tb = testing_support;

// Joins the strings into JSON without escaping, so neither may contain quotes, backslashes or
// control characters.
std::string allow(const std::string& release, const std::string& pending) {
  return R"({"action":"allow","release":")" + release + R"(","pending":")" + pending + R"("})";
}

// `plane_` is declared ahead of `bridge_` because the constructor starts the bridge from it.
// `state_` lives across calls to `feed`, so pending text, settled bytes and the open segment carry
// over from one event to the next, and the order of events in a test matters.
class StreamGuard : public ::testing::Test {
 protected:
  StreamGuard() : bridge_(plane_.start(1)) {}
  ~StreamGuard() override { bridge_->shutdown(); }

  StreamGuardrails::Released feed(Event e, bool final = false) {
    return rt_.run_value(state_.release(*bridge_, std::move(e), final));
  }
  // A failure is recorded without stopping the test, and the caller gets an empty list. Tests that
  // expect a failure use `feed` instead.
  std::vector<Event> ok(Event e, bool final = false) {
    auto got = feed(std::move(e), final);
    EXPECT_TRUE(got) << (got ? "" : got.error().safe_message);
    return got ? *got : std::vector<Event>{};
  }
  // Lists the request bodies in call order, so an index here is the number of the decision.
  std::vector<std::string> arguments() {
    std::vector<std::string> out;
    for (auto& c : plane_.calls_of("enforce_output_segment")) out.push_back(c.argument);
    return out;
  }

  tb::ScriptedPlane plane_;
  std::shared_ptr<bridge::Bridge> bridge_;
  tb::RunTime rt_;
  StreamGuardrails state_{"req_1", std::chrono::steady_clock::now() + std::chrono::seconds(30)};
};

TEST_F(StreamGuard, InactiveGuardrailsPassEverything) {
  // A default-constructed state is inactive. It passes even an image, which the active state
  // refuses in `FailuresEndTheStream`.
  state_ = StreamGuardrails();
  EXPECT_EQ(ok(Event::Image{"u"}), (std::vector<Event>{Event::Image{"u"}}));
  EXPECT_EQ(ok(tb::tool_start(0, "c", "f")), (std::vector<Event>{tb::tool_start(0, "c", "f")}));
  EXPECT_TRUE(plane_.calls().empty());
}

TEST_F(StreamGuard, DecisionsCarryPendingTextAndSettledBytes) {
  // Replies are used up in the order they are queued, one for each decision.
  plane_.reply("enforce_output_segment", allow("", "Hel"));
  plane_.reply("enforce_output_segment", allow("Hello", ""));
  plane_.reply("enforce_output_segment", allow("[removed]", ""));
  plane_.reply("enforce_output_segment", allow("", "keep this longer"));
  EXPECT_TRUE(ok(tb::text("Hel")).empty());
  EXPECT_EQ(ok(tb::text("lo")), (std::vector<Event>{tb::text("Hello")}));
  EXPECT_EQ(ok(tb::text("secret")), (std::vector<Event>{tb::text("[removed]")}));
  EXPECT_TRUE(ok(tb::text("x")).empty());
  // The second decision gets the held `Hel` joined with the new `lo`. Settled bytes count the text
  // that was sent, not what was released: `Hello` adds 5, and `secret` adds 6 although `[removed]`
  // is 9 bytes long, which gives 11.
  EXPECT_EQ(arguments(), (std::vector<std::string>{
                             R"({"request_id":"req_1","pending":"Hel","final":false,"settled_bytes":0})",
                             R"({"request_id":"req_1","pending":"Hello","final":false,"settled_bytes":0})",
                             R"({"request_id":"req_1","pending":"secret","final":false,"settled_bytes":5})",
                             R"({"request_id":"req_1","pending":"x","final":false,"settled_bytes":11})",
                         }));
  // A longer pending text than was sent settles nothing.
  EXPECT_EQ(state_.settled_bytes, 11u);
  // The control plane's pending text replaces the local one even when it is longer than the single
  // byte that was sent.
  EXPECT_EQ(state_.pending, "keep this longer");
}

TEST_F(StreamGuard, SegmentsCloseBeforeTerminalsAndOnChannelChanges) {
  // Sets the answer for decisions that have no queued reply. Queued replies go first, so in this
  // test the fallback answers the opening text and, later, the refusal's own first decision.
  plane_.otherwise(allow("", "held"));
  EXPECT_TRUE(ok(tb::text("a")).empty());
  plane_.reply("enforce_output_segment", allow("flushed", ""));
  // A refusal after text: the text segment closes first (a final decision).
  EXPECT_EQ(ok(tb::refusal("no")), (std::vector<Event>{tb::text("flushed")}));
  plane_.reply("enforce_output_segment", allow("r", ""));
  // Text released by the closing decision comes out ahead of the terminal and in the channel of
  // the open segment, here as a refusal.
  EXPECT_EQ(ok(tb::completed(), true), (std::vector<Event>{tb::refusal("r"), tb::completed()}));
  auto args = arguments();
  // The four decisions are the text, its final flush, the refusal, and the refusal's final flush.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_NE(args[1].find(R"("pending":"held","final":true)"), std::string::npos) << args[1];
  EXPECT_NE(args[3].find(R"("final":true)"), std::string::npos) << args[3];
  // With no channel set, a terminal makes no call.
  EXPECT_EQ(ok(tb::completed(), true), (std::vector<Event>{tb::completed()}));
  EXPECT_EQ(arguments().size(), 4u);
}

TEST_F(StreamGuard, ProviderItemsAreSeparateSegments) {
  plane_.otherwise(allow("", ""));
  // The fallback releases nothing and holds nothing, so no text is pending after this call. The
  // segment stays open all the same and is still asked for a final decision when the next item
  // starts.
  ok(Event::ProviderTextDelta{0, "msg_a", "one"});
  plane_.reply("enforce_output_segment", allow("ONE", ""));
  auto out = ok(Event::ProviderTextDelta{1, "msg_b", "two"});
  // The flushed text carries the index and id of the item being closed, not those of the item that
  // caused the flush.
  EXPECT_EQ(out, (std::vector<Event>{Event::ProviderTextDelta{0, "msg_a", "ONE"}}));
  // An item boundary flushes too, then passes unchanged.
  plane_.reply("enforce_output_segment", allow("TWO", ""));
  Event::ProviderOutputItemCompleted completed_item;
  completed_item.output_index = 1;
  Event done = completed_item;
  EXPECT_EQ(ok(done), (std::vector<Event>{Event::ProviderTextDelta{1, "msg_b", "TWO"}, done}));
  // Each item costs two decisions, one for its text and one to close it.
  EXPECT_EQ(arguments().size(), 4u);
}

TEST_F(StreamGuard, FailuresEndTheStream) {
  const errors::Failure error = guardrails::plan::error_failure();
  // A block without a failure of its own gives the error failure here, unlike the buffered way,
  // which gives the block failure.
  plane_.reply("enforce_output_segment", R"({"action":"block"})");
  EXPECT_EQ(feed(tb::text("a")).error(), error);
  plane_.reply("enforce_output_segment",
               R"({"action":"block","failure":{"failure_class":"refusal","safe_message":"no"}})");
  EXPECT_EQ(feed(tb::text("a")).error().failure_class, errors::FailureClass::refusal);
  // The release has to be a string, so a null makes the whole reply unusable, even though the
  // action is allow.
  plane_.reply("enforce_output_segment", R"({"action":"allow","release":null})");
  EXPECT_EQ(feed(tb::text("a")).error(), error);
  plane_.fail("enforce_output_segment", 1);
  EXPECT_EQ(feed(tb::text("a")).error(), error);
  // Tool calls and images end an active stream with the same error failure as a failed decision.
  EXPECT_EQ(feed(tb::tool_start(0, "c", "f")).error(), error);
  EXPECT_EQ(feed(Event::Image{"u"}).error(), error);
}

TEST_F(StreamGuard, PendingTextIsBoundedAtOneMebibyte) {
  plane_.otherwise(allow("", std::string()));
  // The control plane keeps everything pending.
  std::string half(guardrails::kMaxPendingBytes / 2, 'a');
  plane_.reply("enforce_output_segment", allow("", half));
  ok(tb::text(half));
  plane_.reply("enforce_output_segment", allow("", half + half));
  ok(tb::text(half));  // exactly at the bound
  EXPECT_EQ(state_.pending.size(), guardrails::kMaxPendingBytes);
  auto over = feed(tb::text("b"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().safe_message, "A gateway guardrail could not complete this request.");
  // The byte over the bound is refused before anything is sent, so the count stays at the two
  // decisions made for the halves.
  EXPECT_EQ(arguments().size(), 2u);
}

TEST_F(StreamGuard, DecisionsAreBoundedByTheRequestDeadline) {
  state_ = StreamGuardrails("req_1", std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  // The scripted answer is an allow, so only the 50 ms deadline can make this decision fail.
  plane_.reply("enforce_output_segment", allow("late", ""), std::chrono::milliseconds(1000));
  EXPECT_EQ(feed(tb::text("a")).error(), guardrails::plan::error_failure());
  // Past the deadline no call is made.
  EXPECT_EQ(feed(tb::text("b")).error(), guardrails::plan::error_failure());
  // The one recorded call belongs to the first event; the second fails without reaching the
  // control plane.
  EXPECT_EQ(arguments().size(), 1u);
}

}  // namespace
