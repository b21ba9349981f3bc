// One write to an HTTP/2 stream as HTTP/1.1 bounds its socket's: what was
// queued when the last write ended must be out within the bound from when
// it began, however it trickles out meanwhile; what comes behind it is the
// next write. And the answer's queue that write is kept for: every byte
// taken once, in order, its end with the last, whatever the frames take.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/http/stream_write.h"

namespace {

using namespace std::chrono_literals;
using server::http::StreamOut;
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

// A whole answer held at once, and a stream's chunks queued while the
// frames take at most `frame` bytes each (nghttp2 asks for up to 16 KiB, or
// less as the windows allow): what the frames carry is the answer, its end
// goes with its last byte (alone when the last take found nothing more),
// no write is due once it went, and a stream waits at its high-water mark.
TEST(StreamOut, EveryByteQueuedIsTakenOnceAndTheEndWithTheLast) {
  std::string answer(3 * StreamOut::kHighWater + 5, '\0');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i * 7 % 26);
  const std::size_t chunks[] = {1, 4'000, StreamOut::kHighWater, 2 * StreamOut::kHighWater};
  const std::size_t frames[] = {1, 1'000, 16'384, 1u << 20};
  const Clock::time_point now = Clock::now();
  for (const bool streamed : {false, true}) {
    for (const std::size_t chunk : chunks) {
      for (const std::size_t frame : frames) {
        if (!streamed && chunk != chunks[0]) continue;
        const std::string name = (streamed ? "stream of " + std::to_string(chunk) : std::string("whole")) +
                                 ", frames of " + std::to_string(frame);
        StreamOut out(1s);
        std::size_t fed = streamed ? 0 : answer.size();
        EXPECT_EQ(out.hold(streamed ? std::string() : answer, !streamed, now), !streamed) << name;
        std::string sent;
        std::vector<std::uint8_t> buf(frame);
        int ends = 0;
        while (ends == 0) {
          // A stream's producer adds while the queue has room, then its end.
          while (streamed && !out.ending() && !out.full()) {
            if (fed == answer.size()) {
              out.end(now);
              break;
            }
            const std::size_t n = std::min(chunk, answer.size() - fed);
            out.append(std::string_view(answer).substr(fed, n), now);
            fed += n;
          }
          if (streamed) {
            EXPECT_LT(out.queued(), StreamOut::kHighWater + chunk) << name;
          }
          ASSERT_TRUE(out.due()) << name;
          const StreamOut::Taken taken = out.take(buf.data(), frame, now);
          sent.append(reinterpret_cast<const char*>(buf.data()), taken.bytes);
          if (taken.ended) {
            ++ends;
            EXPECT_EQ(out.queued(), 0u) << name;
          } else {
            ASSERT_GT(taken.bytes, 0u) << name;
          }
        }
        EXPECT_EQ(sent, answer) << name;
        EXPECT_FALSE(out.due()) << name;
      }
    }
  }
}

}  // namespace
