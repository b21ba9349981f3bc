// A write to a client bounded by its progress: cut when no byte went for
// the stall bound or when a window of its waiting brought less than the
// floor's share, never for its size; the windows run only while bytes
// wait. And an HTTP/2 stream's queue that bound is kept for: every byte
// taken once, in order, its end with the last, whatever the frames take.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/http/limits.h"
#include "server/http/paced_write.h"
#include "server/http/stream_write.h"
#include "server/http/write_progress.h"

namespace {

using namespace std::chrono_literals;
using server::http::AckedBytes;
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
  std::uint64_t min_rate = 100;  // 200 bytes behind it cut; 300 ahead banked at most
};

TEST(WriteProgress, AWriteIsCutForWantOfProgressNeverForItsSize) {
  constexpr auto S = WriteCut::stalled;
  constexpr auto F = WriteCut::too_slow;
  // A floor of 100 bytes a second with an allowance of 200 (two seconds'
  // worth) and a lead of 300 (three seconds' worth, its client's window
  // wider), a stall bound of one second.
  const Case cases[] = {
      {"a trickle ahead of the floor moves the due instant",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 300, 400, 3000, S}, {Step::send, 10, 900, 3100, S}}},
      {"a write that stops behind the floor is cut at the stall bound",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 30, 500, 1500, S}}},
      {"a write that stops ahead of the floor is cut once its lead is spent",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 300, 500, 3000, S}}},
      {"a reader below the floor is cut its allowance behind, though it never stalls",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 1, 800, 1800, S}, {Step::send, 1, 1600, 2020, F}}},
      {"a write ahead of the floor banks no more than its lead",
       {{Step::begin, 0, 0, 1000, S},
        {Step::send, 1000, 100, 3100, S},
        {Step::send, 1, 1000, 3110, S},
        {Step::send, 1, 1900, 3120, S},
        {Step::send, 1, 2800, 3800, S},
        {Step::send, 1, 3700, 4700, S},
        {Step::send, 1, 4600, 5150, F}}},
      {"the floor runs only while bytes wait",
       {{Step::begin, 0, 0, 1000, S},
        {Step::send, 150, 500, 1500, S},
        {Step::end, 0, 1000, -1},
        {Step::begin, 0, 10000, 11000, S},
        {Step::send, 60, 10500, 11500, S}}},
      {"the same reader with no pause is cut",
       {{Step::begin, 0, 0, 1000, S},
        {Step::send, 150, 500, 1500, S},
        {Step::send, 1, 1400, 2400, S},
        {Step::send, 1, 2300, 3300, S},
        {Step::send, 1, 3200, 3530, F}}},
      {"writers sharing the link share the floor",
       {{Step::begin, 0, 0, 1000, S},
        {Step::share, 2, 0, 1000, S},
        {Step::send, 120, 900, 2400, S},
        {Step::send, 1, 1800, 2800, S},
        {Step::send, 1, 2700, 3700, S}}},
      {"without a floor only the stall bound cuts",
       {{Step::begin, 0, 0, 1000, S}, {Step::send, 1, 900, 1900, S}, {Step::send, 1, 1800, 2800, S}},
       0},
      {"nothing waiting is never due", {{Step::end, 0, 0, -1}, {Step::send, 5, 10, -1}}},
  };
  for (const Case& c : cases) {
    WriteProgress write(WritePace{1s, c.min_rate, 2s, 3s});
    // Its client showed a wide window: the lead bounds what it banks.
    write.window(1u << 20);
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
        EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(*due - start), std::chrono::milliseconds(step.due_ms))
            << c.name << " step " << i;
        EXPECT_EQ(write.cut(*due), step.cut) << c.name << " step " << i;
        if (*due > at) {
          EXPECT_EQ(write.cut(*due - 1ms), WriteCut::none) << c.name << " step " << i;
        }
      }
      ++i;
    }
  }
}

// A writer that sees the client's progress only when it looks (the bytes its
// socket holds acknowledged) credits what it finds to the look. Looking
// when it is told to, it cuts a client that stopped within an eighth of the
// bound past the bound, counted from the client's last byte, however the
// client's last bytes fall between its looks; looking only when the write
// is due, a client that took bytes just after one look was cut nearly two
// bounds after.
TEST(WriteProgress, LooksCutWithinAnEighthOfTheBoundAfterTheLastByteTaken) {
  struct Case {
    const char* name;
    std::vector<int> taken_ms;  // when the client took a byte
  };
  const Case cases[] = {
      {"stops at once", {}},
      {"takes once just after the first look", {130}},
      {"takes steadily then stops between looks", {10, 200, 400, 600, 610, 1020}},
      {"takes just before a look", {124, 249}},
  };
  for (const Case& c : cases) {
    WriteProgress write(WritePace{1s, 0, 2s, 2s});
    const Clock::time_point start = Clock::now();
    write.begin(start);
    std::size_t next = 0;
    Clock::time_point last_taken = start;
    std::optional<Clock::time_point> cut_at;
    for (int looks = 0; looks < 100 && !cut_at; ++looks) {
      const std::optional<Clock::time_point> look = write.next_look();
      ASSERT_TRUE(look) << c.name;
      ASSERT_LE(*look, *write.due()) << c.name;
      std::uint64_t found = 0;
      while (next < c.taken_ms.size() && start + std::chrono::milliseconds(c.taken_ms[next]) <= *look) {
        last_taken = start + std::chrono::milliseconds(c.taken_ms[next++]);
        ++found;
      }
      write.sent(found, *look);
      if (write.cut(*look) != WriteCut::none) cut_at = *look;
    }
    ASSERT_TRUE(cut_at) << c.name;
    EXPECT_GE(*cut_at - last_taken, 1s) << c.name;
    EXPECT_LE(*cut_at - last_taken, 1s + 125ms) << c.name;
  }
}

// A reader that takes a byte every stall bound less a little holds an
// answer for hours under a stall bound alone; the floor cuts it once it is
// its allowance behind, whatever the answer's size.
TEST(WriteProgress, OneByteABoundIsCutByTheFloor) {
  WriteProgress write(
      WritePace{60s, server::http::kWriteMinRate, server::http::kWriteRateWindow, server::http::kWriteLead});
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

// What a reader above the floor on average shows its writer only now and
// then: a socket that wakes its writer once much of its buffer drained, or
// whose client's kernel tells what it read a step of its receive window at
// a time; a stream's frames one at a time. Its first sighting comes at
// once (what the client's buffer, or its window, took before its reader
// read anything), the next ones a step apart. A writer that can look (a
// socket's acknowledged bytes) looks at every due instant and finds nothing
// between the sightings; one that sees only what is taken never looks. No
// reader at or above the floor on average is cut, however coarse its
// sightings (up to the largest step a kernel reopens its window by, far
// more than the stall bound at the floor); every one below it is, once
// its lead is spent and its deficit reaches the allowance or it shows
// nothing for the stall bound.
TEST(WriteProgress, CoarseSightingsAreJudgedOnTheirAverage) {
  using server::http::Sightings;
  struct Row {
    const char* name;
    std::uint64_t bytes;  // seen at each sighting
    std::chrono::milliseconds every;
    bool cut;
  };
  constexpr std::uint64_t kStep = server::http::kReceiveWindowStep;
  const Row rows[] = {
      {"1 MB every 50 s", 1'000'000, 50s, false},
      {"1 MB every 59 s", 1'000'000, 59s, false},
      {"16 KB frames at 1.1 times the floor", 16'384, std::chrono::milliseconds(16'384'000 / 1'126), false},
      {"64 KB every 58 s, just above the floor", 65'536, 58s, false},
      {"128 KiB every 120 s", 128 * 1024, 120s, false},
      {"460 KB every 440 s, 1.02 times the floor", 460'000, 440s, false},
      {"the largest step at 1.02 times the floor", kStep, std::chrono::milliseconds(kStep * 1000 / 1'045), false},
      {"75 KB every 59 s", 75'000, 59s, false},
      {"25 KB every 20 s", 25'000, 20s, false},
      {"16 KB frames at 0.9 times the floor", 16'384, std::chrono::milliseconds(16'384'000 / 921), true},
      {"460 KB steps at 0.9 times the floor", 460'000, std::chrono::milliseconds(460'000'000 / 921), true},
      {"the largest step at 0.9 times the floor", kStep, std::chrono::milliseconds(kStep * 1000 / 921), true},
      {"30 KB every 59 s, half the floor", 30'000, 59s, true},
      {"1 byte every 59 s", 1, 59s, true},
  };
  const WritePace pace{server::http::kWriteRateWindow, server::http::kWriteMinRate, server::http::kWriteRateWindow,
                       server::http::kWriteLead};
  const double floor = static_cast<double>(pace.min_rate);
  const double allowance = floor * std::chrono::duration<double>(pace.window).count();
  const double lead = floor * std::chrono::duration<double>(pace.lead).count();
  for (const Sightings sightings : {Sightings::looks, Sightings::taken}) {
    for (const Row& row : rows) {
      const std::string name = std::string(row.name) + (sightings == Sightings::looks ? ", looked" : ", taken");
      WriteProgress write(pace, sightings);
      const Clock::time_point start = Clock::now();
      write.begin(start);
      // Its window is a step wide at least.
      write.window(row.bytes);
      write.sent(row.bytes, start);
      WriteCut cut = WriteCut::none;
      Clock::time_point cut_at{};
      for (Clock::time_point next = start + row.every; next - start < 12h && cut == WriteCut::none;
           next += row.every) {
        // Every due instant before the next sighting: a look finds nothing.
        for (std::optional<Clock::time_point> due = write.due(); due && *due < next && cut == WriteCut::none;
             due = write.due()) {
          if (sightings == Sightings::looks) write.sent(0, *due);
          cut = write.cut(*due);
          cut_at = *due;
          if (sightings == Sightings::taken) break;
        }
        if (cut != WriteCut::none) break;
        write.sent(row.bytes, next);
        cut = write.cut(next);
        cut_at = next;
      }
      if (row.cut) {
        EXPECT_NE(cut, WriteCut::none) << name;
        // Its lead spent, the deficit grows at the floor less its rate.
        const double rate = static_cast<double>(row.bytes) / std::chrono::duration<double>(row.every).count();
        const auto within =
            std::chrono::duration<double>((std::min(lead, static_cast<double>(row.bytes)) + allowance) / (floor - rate));
        EXPECT_LE(cut_at - start, within + row.every) << name;
      } else {
        EXPECT_EQ(cut, WriteCut::none) << name << " cut after " << (cut_at - start) / 1s << " s";
      }
    }
  }
}

// A reader that read quickly first and then stopped shows its writer the
// same silence as one reading on at the floor whose kernel waits to tell a
// step of its window: it is cut once its lead is spent, which the widest
// window its client showed sets (at least the allowance, so one that never
// showed a wide window is cut at the stall bound, and at most the lead's
// span); one that stopped behind the floor, at the stall bound.
TEST(WriteProgress, AReaderThatStopsIsCutOnceItsLeadIsSpent) {
  using server::http::Sightings;
  struct Row {
    const char* name;
    std::uint64_t read;    // taken at once, then nothing
    std::uint64_t window;  // the widest receive window its client showed
    std::chrono::seconds cut_after;
  };
  const Row rows[] = {
      {"nothing read", 0, 64 * 1024, 150s},
      {"a receive buffer of 64 KiB read", 64 * 1024, 64 * 1024, 150s},
      {"1 MiB read through a window of 64 KiB", 1024 * 1024, 64 * 1024, 150s},
      {"1 MiB read through a window of 1.6 MB", 1024 * 1024, 1'600'000, 1024s},
      {"1 MiB read through a window of 512 KiB", 1024 * 1024, 512 * 1024, 512s},
      {"64 MiB read through a window of 32 MiB", 64 * 1024 * 1024, 32 * 1024 * 1024, server::http::kWriteLead},
  };
  const WritePace pace{server::http::kWriteRateWindow, server::http::kWriteMinRate, server::http::kWriteRateWindow,
                       server::http::kWriteLead};
  for (const Sightings sightings : {Sightings::looks, Sightings::taken}) {
    for (const Row& row : rows) {
      WriteProgress write(pace, sightings);
      const Clock::time_point start = Clock::now();
      write.begin(start);
      write.window(row.window);
      write.sent(row.read, start);
      ASSERT_TRUE(write.due()) << row.name;
      EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*write.due() - start), row.cut_after) << row.name;
      EXPECT_EQ(write.cut(*write.due()), WriteCut::stalled) << row.name;
      EXPECT_EQ(write.cut(*write.due() - 1ms), WriteCut::none) << row.name;
    }
  }
}

// A client's kernel that reopens its full receive window by a step has it
// filled at once from what the server's socket holds: a look after that
// finds the window shut again, and sees the step only in the bytes
// acknowledged since the look before. Both count as the window's width,
// or a writer looking on a clock would never see its client's steps and
// would give it no lead for them.
TEST(AckedBytes, AStepOfTheWindowFilledAtOnceIsSeenAsOpen) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);

  AckedBytes acked;
  const std::string chunk(64 * 1024, 'x');
  // The server's socket full: the client's window shut behind what its
  // kernel took.
  for (ssize_t n; (n = ::send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) {
    acked.wrote(static_cast<std::uint64_t>(n));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(acked.taken(server), 0u);
  // The client reads everything its kernel holds, and so reopens its
  // window by that step, which the server's kernel fills at once.
  std::string buf(1 << 20, '\0');
  std::size_t step = 0;
  for (pollfd p{client, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
    const ssize_t n = ::recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    step += static_cast<std::size_t>(n);
  }
  ASSERT_GT(step, 0u);
  std::this_thread::sleep_for(50ms);
  const std::uint64_t more = acked.taken(server);
  EXPECT_GT(more, 0u);
  EXPECT_GE(acked.widest(), more);
  ::close(client);
  ::close(server);
  ::close(listener);
}

// The streams of one HTTP/2 connection, each a whole answer, their frames
// of 16 KB taken round the streams as fast as the connection's reader
// takes them, the client opening every stream's window for what it read.
// A stream waits its turn (for sixteen streams at four times the floor, a
// round outlasts the stall bound), so while the connection's frames move
// at or above the floor no stream is cut; a connection below the floor
// loses its streams, and one stream whose window the client keeps shut is
// cut at its bound alone.
TEST(StreamOut, RoundRobinStreamsAreJudgedByTheirConnection) {
  using server::http::Sightings;
  struct Row {
    const char* name;
    std::size_t streams;
    std::size_t answer;
    std::uint64_t rate;  // the connection's, in bytes a second
    bool stopped_first;  // the first stream's window stays shut
    std::size_t cut;     // streams cut
  };
  constexpr std::uint64_t floor = server::http::kWriteMinRate;
  const Row rows[] = {
      {"16 streams at 4 times the floor", 16, 600'000, 4 * floor, false, 0},
      {"32 streams of 150 KB at 16 times the floor", 32, 150'000, 16 * floor, false, 0},
      {"32 streams at 4 times the floor", 32, 300'000, 4 * floor, false, 0},
      {"16 streams, one stopped", 16, 400'000, 4 * floor, true, 1},
      {"16 streams at half the floor", 16, 600'000, floor / 2, false, 16},
  };
  const WritePace pace{60s, floor, server::http::kWriteRateWindow, server::http::kWriteLead};
  for (const Row& row : rows) {
    const Clock::time_point start = Clock::now();
    WriteProgress link(pace, Sightings::taken);
    std::vector<StreamOut> streams(row.streams, StreamOut(pace));
    std::vector<bool> cut(row.streams, false);
    for (StreamOut& out : streams) {
      out.hold(std::string(row.answer, 'x'), true, start);
      out.share(row.streams);
    }
    link.begin(start);
    std::vector<std::uint8_t> frame(16'384);
    const auto frame_time = std::chrono::nanoseconds(16'384ull * 1'000'000'000ull / row.rate);
    Clock::time_point at = start;
    std::size_t next = 0;
    std::size_t left = row.streams;
    while (left > 0 && at - start < 3h) {
      const Clock::time_point then = at + frame_time;
      // Every stream due before the next frame is judged.
      for (std::size_t i = 0; i < streams.size(); ++i) {
        while (!cut[i] && streams[i].due() && *streams[i].due() <= then) {
          const Clock::time_point due = std::max(at, *streams[i].due());
          const bool open = !(row.stopped_first && i == 0);
          if (streams[i].judge(open, link, due) == WriteCut::none) continue;
          cut[i] = true;
          streams[i].clear();
          --left;
        }
      }
      at = then;
      // The next stream in turn that has bytes and an open window.
      std::size_t tried = 0;
      while (tried < streams.size() &&
             (cut[next] || !streams[next].due() || (row.stopped_first && next == 0))) {
        next = (next + 1) % streams.size();
        ++tried;
      }
      if (tried == streams.size()) continue;
      const StreamOut::Taken taken = streams[next].take(frame.data(), frame.size(), at);
      link.sent(taken.bytes, at);
      if (taken.ended) --left;
      next = (next + 1) % streams.size();
      std::size_t writing = 0;
      for (std::size_t i = 0; i < streams.size(); ++i) writing += !cut[i] && streams[i].due() ? 1 : 0;
      for (StreamOut& out : streams) out.share(writing);
      if (writing == 0) link.end(at);
    }
    std::size_t cuts = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      cuts += cut[i] ? 1 : 0;
      if (!cut[i]) {
        EXPECT_EQ(streams[i].delivered(), row.answer) << row.name << " stream " << i;
      }
    }
    EXPECT_EQ(cuts, row.cut) << row.name;
    if (row.stopped_first) {
      EXPECT_TRUE(cut[0]) << row.name;
    }
  }
}

// How far a connection's client read its streams' frames, told by the
// windows it reopens: a stream's window reopened for its oldest frames
// tells that the client read them and every frame made before them; the
// connection's window tells the same of the connection's oldest frames; a
// window reopened for less than a frame tells nothing yet.
TEST(FramesRead, AReopenedWindowTellsHowFarTheClientRead) {
  server::http::FramesRead frames;
  const std::uint64_t a1 = frames.made(1, 16'384);
  const std::uint64_t b1 = frames.made(3, 16'384);
  const std::uint64_t a2 = frames.made(1, 16'384);
  const std::uint64_t b2 = frames.made(3, 16'384);
  EXPECT_FALSE(frames.read_past(a1));
  frames.reopened(3, 8'000);
  EXPECT_FALSE(frames.read_past(a1));
  frames.reopened(3, 8'384);
  EXPECT_TRUE(frames.read_past(a1));
  EXPECT_TRUE(frames.read_past(b1));
  EXPECT_FALSE(frames.read_past(a2));
  // The connection's window: its three oldest frames.
  frames.reopened(0, 3 * 16'384);
  EXPECT_TRUE(frames.read_past(a2));
  EXPECT_FALSE(frames.read_past(b2));
  // A stream that closed tells nothing more; none made tells nothing.
  frames.forget(3);
  frames.reopened(3, 1u << 20);
  EXPECT_FALSE(frames.read_past(b2));
  EXPECT_FALSE(frames.read_past(0));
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
        StreamOut out(WritePace{1s, 0, 60s, 60s});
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
