// A whole Responses event stream written for an answer collected whole: the
// same frames an encoder gives one by one, its length measured to the byte
// before it is written, and what writing it holds no more than that length
// beside the room of the encoder's copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jsonio/budget.h"
#include "support/child_peak.h"
#include "support/event_builders.h"
#include "tool_presentation/tool_search.h"

namespace {

using events::Event;
using namespace testing_support;

constexpr std::int64_t kCreated = 1'700'000'000;

tool_presentation::GatewayTools tools() { return {"req-1", "m", nullptr, {}, nullptr}; }

// The stream as an encoder gives it frame by frame, its closing frames built
// as they come.
std::string frame_by_frame(const std::vector<Event>& events) {
  encode_responses::ResponsesSseEncoder encoder("req-1", "m", kCreated, {});
  tool_presentation::configure_responses_encoder(encoder, tools());
  std::string body;
  auto opened = encoder.start();
  for (const std::string& f : *opened) body += f;
  for (const Event& e : events) {
    auto fed = encoder.feed(e);
    if (!fed) return "(refused)";
    for (const std::string& f : *fed) body += f;
  }
  return body;
}

TEST(ResponsesSseBody, IsTheEncodersFramesWrittenIntoItsMeasuredLength) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"text", {text("h\xc3\xa9llo"), text(" \"world\"\n"), usage(3, 2, 0, 0), completed()}},
      {"text, a call, more text",
       {text("a"), tool_start(0, "call_1", "f"), tool_args(0, "{\"x\":"), tool_args(0, "1}"),
        tool_done(0, "call_1", "f", "{\"x\":1}"), text("b"), completed()}},
      {"reasoning then text", {thinking(0, "think"), signature(0, "sig"), text("x"), completed()}},
      {"incomplete", {text("x"), incomplete()}},
      {"failed", {text("x"), provider_failed()}},
  };
  for (const Case& c : cases) {
    const std::string expected = frame_by_frame(c.events);
    auto size = tool_presentation::measure_responses_sse(tools(), {}, kCreated, c.events, std::nullopt);
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(size->length, expected.size()) << c.name;
    auto grown = tool_presentation::encode_responses_sse(tools(), {}, kCreated, c.events, std::nullopt);
    ASSERT_TRUE(grown) << c.name;
    EXPECT_EQ(*grown, expected) << c.name;
    auto exact = tool_presentation::encode_responses_sse(tools(), {}, kCreated, c.events, std::nullopt, size->length);
    ASSERT_TRUE(exact) << c.name;
    EXPECT_EQ(*exact, expected) << c.name;
    EXPECT_EQ(exact->capacity(), expected.size()) << c.name;
  }
}

// Every closing frame of a message shows its whole text, four times over
// with the response object. Written one at a time into the measured room,
// the stream holds its length beside the encoder's copy of the text (grown
// by doubling: less than twice it), which is what its answer is charged;
// built as frames and joined, it holds several texts more.
TEST(ResponsesSseBody, WritingHoldsItsLengthBesideTheEncodersCopy) {
  if (kInstrumented) GTEST_SKIP() << "resident memory is measured in the plain build";
  constexpr std::size_t kDelta = 1 << 20;
  std::vector<Event> events;
  for (int i = 0; i < 8; ++i) events.push_back(text(std::string(kDelta, 'a')));
  events.push_back(completed());
  auto size = tool_presentation::measure_responses_sse(tools(), {}, kCreated, events, std::nullopt);
  ASSERT_TRUE(size);
  EXPECT_GE(size->kept, 2 * 8 * kDelta);
  EXPECT_LE(size->kept, 2 * 8 * kDelta + 1024);
  EXPECT_GT(size->length, 5 * 8 * kDelta);
  const std::uint64_t charged = jsonio::string_bytes(size->length) + size->kept;

  const long idle = child_peak([] {}).resident_kb;
  const long written = child_peak([&] {
                         auto measured = tool_presentation::measure_responses_sse(tools(), {}, kCreated, events,
                                                                                  std::nullopt);
                         auto body = tool_presentation::encode_responses_sse(tools(), {}, kCreated, events,
                                                                             std::nullopt, measured->length);
                         if (body->size() != measured->length) std::abort();
                       }).resident_kb;
  const long joined = child_peak([&] {
                        if (frame_by_frame(events).size() != size->length) std::abort();
                      }).resident_kb;
  ASSERT_GT(idle, 0);
  ASSERT_GT(written, 0);
  ASSERT_GT(joined, 0);
  const std::uint64_t slack = 4 << 20;
  const auto grew = [idle](long peak) { return static_cast<std::uint64_t>(peak - idle) * 1024; };
  EXPECT_LE(grew(written), charged + slack) << charged;
  EXPECT_GT(grew(joined), charged + slack) << charged;
}

}  // namespace
