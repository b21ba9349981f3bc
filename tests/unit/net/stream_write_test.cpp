// One write to an HTTP/2 stream as HTTP/1.1 bounds its socket's: what was
// queued when the last write ended must be out within the bound from when
// it began, however it trickles out meanwhile; what comes behind it is the
// next write.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "server/http/stream_write.h"

namespace {

using namespace std::chrono_literals;
using server::http::StreamWrite;
using Clock = StreamWrite::Clock;

struct Step {
  enum { queue, send } what;
  std::uint64_t bytes;
  int at_ms;
  // The due instant after the step, in ms from the start; -1 when none.
  int due_ms;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(StreamWrite, AWriteIsDueTheBoundAfterItBegan) {
  const Case cases[] = {
      {"a whole answer and its end, sent whole",
       {{Step::queue, 101, 0, 1000}, {Step::send, 101, 30, -1}}},
      {"a trickle keeps the write's due instant",
       {{Step::queue, 101, 0, 1000}, {Step::send, 1, 400, 1000}, {Step::send, 1, 900, 1000}}},
      {"bytes queued behind a write are the next one",
       {{Step::queue, 10, 0, 1000},
        {Step::queue, 5, 100, 1000},
        {Step::send, 10, 700, 1700},
        {Step::send, 5, 800, -1}}},
      {"a write begins again after the stream waited for its producer",
       {{Step::queue, 10, 0, 1000}, {Step::send, 10, 10, -1}, {Step::queue, 1, 5000, 6000}}},
      {"nothing queued begins no write", {{Step::queue, 0, 0, -1}}},
      {"more sent than queued ends the write", {{Step::queue, 3, 0, 1000}, {Step::send, 9, 1, -1}}},
  };
  for (const Case& c : cases) {
    StreamWrite write(1s);
    const Clock::time_point start = Clock::now();
    std::size_t i = 0;
    for (const Step& step : c.steps) {
      const Clock::time_point at = start + std::chrono::milliseconds(step.at_ms);
      if (step.what == Step::queue) {
        const bool began = write.queued(step.bytes, at);
        EXPECT_EQ(began, step.bytes > 0 && step.due_ms == step.at_ms + 1000) << c.name << " step " << i;
      } else {
        write.sent(step.bytes, at);
      }
      const std::optional<Clock::time_point> due = write.due();
      if (step.due_ms < 0) {
        EXPECT_FALSE(due) << c.name << " step " << i;
      } else {
        ASSERT_TRUE(due) << c.name << " step " << i;
        EXPECT_EQ(*due - start, std::chrono::milliseconds(step.due_ms)) << c.name << " step " << i;
      }
      ++i;
    }
  }
}

}  // namespace
