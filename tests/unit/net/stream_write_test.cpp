// A write to a client bounded by its progress: cut when no byte went for
// the stall bound or when a window of its waiting brought less than the
// floor's share, never for its size; the windows run only while bytes
// wait. And an HTTP/2 stream's queue that bound is kept for: every byte
// taken once, in order, its end with the last, whatever the frames take.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/http/limits.h"
#include "server/http/stream_write.h"
#include "server/http/write_progress.h"

namespace {

using namespace std::chrono_literals;
using server::http::StreamOut;
using server::http::WriteCut;
using server::http::WritePace;
using server::http::WriteProgress;
using Clock = WriteProgress::Clock;

struct Step {
  enum { begin, send, end, share } what;
  std::uint64_t bytes;  // sent, or the writers sharing the floor
  int at_ms;
  // The due instant after the step, in ms from the start; -1 when none.
  int due_ms;
  // Why the write is cut at that instant (and not a millisecond before).
  WriteCut cut = WriteCut::none;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::uint64_t min_rate = 100;  // over windows of 2 s: 200 bytes each
};

TEST(WriteProgress, AWriteIsCutForWantOfProgressNeverForItsSize) {
  constexpr auto S = WriteCut::stalled;
  constexpr auto F = WriteCut::too_slow;
  const Case cases[] = {
      {"a trickle above the floor moves the due instant",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 300, 400, 1400, S}, {Step::send, 10, 900, 1900, S}}},
      {"a write that stops is cut at the stall bound", {{Step::begin, 0, 0, 1000, S}, {Step::send, 300, 500, 1500, S}}},
      {"a reader below the floor is cut at its window's end though it never stalls",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 1, 800, 1800, S}, {Step::send, 1, 1600, 2000, F}}},
      {"a window at its quota leaves the next one to judge",
       {{Step::begin, 0, 0, 1000, S},
        {Step::send, 250, 900, 1900, S},
        {Step::send, 1, 1800, 2800, S},
        {Step::send, 1, 2700, 3700, S},
        {Step::send, 1, 3600, 4000, F}}},
      {"bytes seen at a window's end count for the window they went in",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 1, 900, 1900, S}, {Step::send, 500, 2000, 3000, S}}},
      {"the windows run only while bytes wait",
       {{Step::begin, 0, 0, 1000, S},
        {Step::send, 150, 500, 1500, S},
        {Step::end, 0, 1000, -1},
        {Step::begin, 0, 10000, 11000, S},
        {Step::send, 60, 10500, 11500, S}}},
      {"the same reader with no pause is cut by the first window",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 150, 500, 1500, S}, {Step::send, 1, 1400, 2000, F}}},
      {"writers sharing the link share the floor",
       {{Step::begin, 0, 0, 1000, S},
        {Step::share, 2, 0, 1000, S},
        {Step::send, 120, 900, 1900, S},
        {Step::send, 1, 1800, 2800, S}}},
      {"without a floor only the stall bound cuts",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 1, 900, 1900, S}, {Step::send, 1, 1800, 2800, S}},
       0},
      {"nothing waiting is never due", {{Step::end, 0, 0, -1}, {Step::send, 5, 10, -1}}},
  };
  for (const Case& c : cases) {
    WriteProgress write(WritePace{1s, c.min_rate, 2s});
    const Clock::time_point start = Clock::now();
    std::size_t i = 0;
    for (const Step& step : c.steps) {
      const Clock::time_point at = start + std::chrono::milliseconds(step.at_ms);
      switch (step.what) {
        case Step::begin:
          write.begin(at);
          break;
        case Step::send:
          write.sent(step.bytes, at);
          break;
        case Step::end:
          write.end(at);
          break;
        case Step::share:
          write.share(step.bytes);
          break;
      }
      const std::optional<Clock::time_point> due = write.due();
      if (step.due_ms < 0) {
        EXPECT_FALSE(due) << c.name << " step " << i;
        EXPECT_EQ(write.cut(at + 1h), WriteCut::none) << c.name << " step " << i;
      } else {
        ASSERT_TRUE(due) << c.name << " step " << i;
        EXPECT_EQ(*due - start, std::chrono::milliseconds(step.due_ms)) << c.name << " step " << i;
        EXPECT_EQ(write.cut(*due), step.cut) << c.name << " step " << i;
        if (*due > at) {
          EXPECT_EQ(write.cut(*due - 1ms), WriteCut::none) << c.name << " step " << i;
        }
      }
      ++i;
    }
  }
}

// A reader that takes a byte every stall bound less a little holds an
// answer for hours under a stall bound alone; the floor cuts it at the end
// of its first window, whatever the answer's size.
TEST(WriteProgress, OneByteABoundIsCutByTheFloor) {
  WriteProgress write(WritePace{60s, server::http::kWriteMinRate, server::http::kWriteRateWindow});
  const Clock::time_point start = Clock::now();
  write.begin(start);
  Clock::time_point at = start;
  while (write.cut(at) == WriteCut::none && at - start < 10h) {
    at += 59s;
    if (write.cut(at) != WriteCut::none) break;
    write.sent(1, at);
  }
  EXPECT_EQ(write.cut(at), WriteCut::too_slow);
  EXPECT_LE(at - start, 2 * server::http::kWriteRateWindow);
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
        StreamOut out(WritePace{1s, 0, 60s});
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
