// A request in flight: the socket is watched while the step runs (frames
// queued, pings answered, the deadline, a close or an overflow stop it), and
// its answer is relayed as frames.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "net/run_time.h"
#include "route_responses_ws/in_flight.h"
#include "route_responses_ws/relay.h"
#include "route_responses_ws/relay_frames.h"
#include "route_responses_ws/net/ws_pair.h"
#include "metrics/metrics.h"
#include "runtime/event.h"
#include "server/http/limits.h"
#include "support/diag_capture.h"

namespace {

namespace ws = route_responses_ws;
using namespace boost::asio::experimental::awaitable_operators;
using namespace ws_testing;
using ws::Clock;
using ws::MessageKind;

// A step that ends after `ms` unless it is dropped first.
struct StepLog {
  bool finished = false;
  bool dropped = false;
};

net::awaitable<int> slow_step(StepLog& log, std::chrono::milliseconds ms) {
  DropWatch guard{log.dropped};
  co_await pause(ms);
  guard.done = true;
  log.finished = true;
  co_return 7;
}

TEST(Socket, ReadsMessagesUpToSixtyFourMebibytesAndEndsOnALongerOne) {
  testing_support::RunTime rt(1);
  rt.run([]() -> net::awaitable<void> {
    Pair p = co_await connect_pair();
    co_await send_binary(*p.client, std::string(ws::kMaxMessageBytes, 'a'));
    auto largest = co_await p.server->receive();
    EXPECT_TRUE(largest && largest->payload.size() == ws::kMaxMessageBytes && largest->kind == MessageKind::binary);
    // The client keeps reading, so that the close the socket layer sends
    // for the refused message is answered.
    auto too_long = [](WebSocket& client) -> net::awaitable<void> {
      co_await send_text(client, std::string(ws::kMaxMessageBytes + 1, 'b'));
      co_await read_all(client);
    }(*p.client);
    auto received = p.server->receive();
    std::optional<ws::Message> after = co_await (std::move(too_long) && std::move(received));
    EXPECT_FALSE(after);
  }());
}

// A client that never reads: the sends fill the socket's buffers, and the
// first that cannot finish fails at its bound and closes the connection, so
// that what the session holds for it goes with it.
TEST(Socket, ASendToAClientThatNeverReadsFailsAtItsBound) {
  testing_support::RunTime rt(1);
  rt.run([]() -> net::awaitable<void> {
    Pair p = co_await connect_pair();
    const std::string frame(1 << 20, 'x');
    bool failed = false;
    Clock::time_point bound;
    // Far more than any socket buffer takes.
    for (int i = 0; i < 256 && !failed; ++i) {
      bound = Clock::now() + 300ms;
      failed = co_await p.server->send(frame, bound);
    }
    EXPECT_TRUE(failed);
    EXPECT_GE(Clock::now(), bound);
    EXPECT_LT(Clock::now(), bound + 2s);
    EXPECT_FALSE(co_await p.server->receive());
  }());
}

// Reads the client's socket raw, at most `per_tick` bytes every `tick`,
// until `total` bytes came or the connection ended; the bytes read.
net::awaitable<std::size_t> paced_read(WebSocket& client, std::size_t total, std::size_t per_tick,
                                       std::chrono::milliseconds tick) {
  auto& socket = beast::get_lowest_layer(client).socket();
  std::string buf(per_tick, '\0');
  std::size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) break;
    got += n;
    co_await pause(tick);
  }
  co_return got;
}

// A frame the size of a whole answer (a `response.completed`) goes out
// whole to a client that reads it steadily, however much longer than the
// send bound it takes: the bound is on the send making no progress. One
// that stops reading, at once or after a part, is cut at the bound, with
// its line and count; the line's delivered bytes are what the client's
// socket acknowledged before the connection closed: at least what the
// client read, and no more than its receive buffer held beside that.
TEST(Socket, AFrameGoesWholeToASteadyReaderAndIsCutForOneThatStops) {
  struct Case {
    const char* name;
    bool reads;
    std::size_t then_stops = 0;  // a reader that stops after this many bytes
  };
  for (const Case c : {Case{"steady reader", true}, Case{"stops reading", false},
                       Case{"reads 1 MiB, then stops", true, 1u << 20}}) {
    std::size_t read = 0;
    int receive_buffer = 0;
    testing_support::DiagCapture lines;
    const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
    testing_support::RunTime rt(1);
    rt.run([&]() -> net::awaitable<void> {
      const auto stall = 200ms;
      Pair p = co_await connect_pair(server::http::WritePace{stall, 0, 60s, 60s});
      // Far more than the socket buffers take at once.
      const std::string frame(16u << 20, 'x');
      p.server->answering("resp-1");
      const auto began = Clock::now();
      auto send = p.server->send(frame, Clock::now() + 60s);
      if (c.then_stops > 0) {
        auto& socket = beast::get_lowest_layer(*p.client).socket();
        socket.set_option(net::socket_base::receive_buffer_size(64 * 1024));
        net::socket_base::receive_buffer_size held;
        socket.get_option(held);
        receive_buffer = held.value();
        auto [failed, got] = co_await (std::move(send) && paced_read(*p.client, c.then_stops, 64 * 1024, 10ms));
        EXPECT_TRUE(failed) << c.name;
        read = got;
      } else if (c.reads) {
        auto [failed, got] =
            co_await (std::move(send) && paced_read(*p.client, frame.size(), 64 * 1024, 10ms));
        EXPECT_FALSE(failed) << c.name;
        // The payload at least, beside the frames' headers.
        EXPECT_GE(got, frame.size()) << c.name;
        EXPECT_GT(Clock::now() - began, 5 * stall) << c.name;
      } else {
        EXPECT_TRUE(co_await std::move(send)) << c.name;
      }
    }());
    const bool cut_off = !c.reads || c.then_stops > 0;
    EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before + (cut_off ? 1 : 0)) << c.name;
    std::vector<std::string> cut;
    for (const std::string& line : lines.taken()) {
      if (line.find("\"answer_cut\"") != std::string::npos) cut.push_back(line);
    }
    ASSERT_EQ(cut.size(), cut_off ? 1u : 0u) << c.name << (cut.empty() ? "" : cut[0]);
    if (cut_off) {
      EXPECT_NE(cut[0].find("\"request_id\":\"resp-1\""), std::string::npos) << cut[0];
      EXPECT_NE(cut[0].find("\"transport\":\"websocket\""), std::string::npos) << cut[0];
      EXPECT_NE(cut[0].find("\"reason\":\"no_progress\""), std::string::npos) << cut[0];
      const boost::json::object line = boost::json::parse(cut[0].substr(cut[0].find('{'))).as_object();
      const std::uint64_t delivered = line.at("delivered").to_number<std::uint64_t>();
      EXPECT_GE(delivered, read) << cut[0];
      // The client's buffer, and a segment or two on their way into it.
      if (c.then_stops > 0) {
        EXPECT_LE(delivered, read + static_cast<std::uint64_t>(receive_buffer) + 128 * 1024)
            << cut[0] << " read " << read;
      }
    }
  }
}

// Reads the client's socket raw: `first` bytes as fast as they come, then
// what `rate` bytes a second allow by each tick of 100 ms (a busy
// machine's delays made up for) until `slow` passed, then the rest as fast
// as it comes, until `total` bytes came or the connection ended. The bytes
// read, and those the client's kernel held besides when the slow phase
// ended.
struct ReadAt {
  std::size_t got = 0;
  std::size_t held_when_slow_ended = 0;
};
net::awaitable<ReadAt> read_at(WebSocket& client, std::size_t total, std::size_t first, std::size_t rate,
                               std::chrono::milliseconds slow) {
  auto& socket = beast::get_lowest_layer(client).socket();
  std::string buf(64 * 1024, '\0');
  ReadAt out;
  std::optional<Clock::time_point> start;
  bool slow_ended = false;
  while (out.got < total) {
    if (out.got >= first && !start) start = Clock::now();
    std::size_t most = buf.size();
    if (start && !slow_ended) {
      if (Clock::now() - *start >= slow) {
        slow_ended = true;
        int unread = 0;
        ::ioctl(socket.native_handle(), FIONREAD, &unread);
        out.held_when_slow_ended = out.got + static_cast<std::size_t>(unread);
        continue;
      }
      const auto due = static_cast<std::size_t>(static_cast<double>(rate) *
                                                std::chrono::duration<double>(Clock::now() - *start).count());
      if (due <= out.got - first) {
        co_await pause(100ms);
        continue;
      }
      most = std::min(most, due - (out.got - first));
    }
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf.data(), most), net::as_tuple(net::use_awaitable));
    if (ec) break;
    out.got += n;
  }
  co_return out;
}

// A client that leaves its receive buffer to the kernel and reads 1 MB at
// once, then at the floor: its kernel grew the buffer and tells what it
// read in steps far longer than the stall bound at the floor, yet a frame
// the size of a whole answer goes out to it whole. On the field's bounds
// scaled two-hundredfold; it reads slowly for eight stall bounds while the
// server still writes (the frame is larger than what it read, what its
// kernel holds and the largest send buffer together), then the rest
// quickly.
TEST(Socket, AFrameGoesWholeToAReaderAtTheFloorAfterAFastStart) {
  const auto stall = 750ms;
  const std::uint64_t floor = server::http::kWriteMinRate * 200;
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  testing_support::RunTime rt(1);
  rt.run([&]() -> net::awaitable<void> {
    Pair p = co_await connect_pair(server::http::WritePace{stall, floor, stall, server::http::kWriteLead / 200});
    const std::string frame(16u << 20, 'x');
    auto send = p.server->send(frame, Clock::now() + 60s);
    auto [failed, read] =
        co_await (std::move(send) && read_at(*p.client, frame.size(), 1'000'000, floor * 105 / 100, 8 * stall));
    EXPECT_FALSE(failed);
    EXPECT_GE(read.got, frame.size());
    // The largest send buffer the kernel gives a socket (`tcp_wmem`).
    EXPECT_LT(read.held_when_slow_ended + (4u << 20), frame.size());
  }());
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

TEST(WhileConnected, QueuesFramesInOrderWhileTheStepRuns) {
  testing_support::RunTime rt(1);
  rt.run([]() -> net::awaitable<void> {
    Pair p = co_await connect_pair();
    bool ponged = false;
    p.client->control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
      if (kind == beast::websocket::frame_type::pong) ponged = true;
    });
    ws::PendingFrames pending;
    StepLog log;
    co_await send_text(*p.client, "one");
    co_await send_binary(*p.client, "two");
    co_await p.client->async_ping({}, net::use_awaitable);
    co_await send_text(*p.client, "three");
    auto step = slow_step(log, 300ms);
    auto out = co_await ws::while_connected(*p.server, pending, Clock::now() + 30s, std::move(step));
    EXPECT_EQ(out, std::optional<int>(7));
    EXPECT_TRUE(log.finished);
    EXPECT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending.bytes(), 11u);
    std::vector<std::pair<MessageKind, std::string>> got;
    while (auto m = pending.pop()) got.emplace_back(m->kind, m->payload);
    EXPECT_EQ(got, (std::vector<std::pair<MessageKind, std::string>>{
                       {MessageKind::text, "one"}, {MessageKind::binary, "two"}, {MessageKind::text, "three"}}));
    // The pong went out while the step ran; the client sees it on its next read.
    co_await p.server->send(std::string("after"), Clock::now() + 5s);
    EXPECT_EQ(co_await read_text(*p.client), std::optional<std::string>("after"));
    EXPECT_TRUE(ponged);
  }());
}

TEST(WhileConnected, StopsAndDropsTheStep) {
  enum class Cause { ninth_frame, client_close, client_gone, deadline };
  for (Cause cause : {Cause::ninth_frame, Cause::client_close, Cause::client_gone, Cause::deadline}) {
    testing_support::RunTime rt(1);
    rt.run([](Cause cause) -> net::awaitable<void> {
      Pair p = co_await connect_pair();
      ws::PendingFrames pending;
      StepLog log;
      Clock::time_point deadline = Clock::now() + 30s;
      switch (cause) {
        case Cause::ninth_frame:
          for (int i = 0; i < 9; ++i) co_await send_text(*p.client, "f" + std::to_string(i));
          break;
        case Cause::client_close:
          co_await p.client->async_close(beast::websocket::close_code::normal, net::use_awaitable);
          break;
        case Cause::client_gone:
          beast::get_lowest_layer(*p.client).close();
          break;
        case Cause::deadline:
          deadline = Clock::now() + 50ms;
          break;
      }
      auto step = slow_step(log, 60s);
      auto out = co_await ws::while_connected(*p.server, pending, deadline, std::move(step));
      EXPECT_FALSE(out) << static_cast<int>(cause);
      EXPECT_TRUE(log.dropped) << static_cast<int>(cause);
      EXPECT_FALSE(log.finished);
      EXPECT_EQ(pending.overflowed(), cause == Cause::ninth_frame);
      EXPECT_EQ(pending.size(), cause == Cause::ninth_frame ? 8u : 0u);
    }(cause));
  }
}

TEST(WhileConnected, APassedDeadlineNeverStartsTheStep) {
  testing_support::RunTime rt(1);
  rt.run([]() -> net::awaitable<void> {
    Pair p = co_await connect_pair();
    ws::PendingFrames pending;
    StepLog log;
    auto step = slow_step(log, 0ms);
    auto out = co_await ws::while_connected(*p.server, pending, Clock::now(), std::move(step));
    EXPECT_FALSE(out);
    EXPECT_FALSE(log.finished);
  }());
}

const std::string kCreated = event_text("response.created", R"({"type":"response.created","sequence_number":0})");
const std::string kDelta = event_text("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"hi"})");
const std::string kCompleted = event_text("response.completed", R"({"type":"response.completed","sequence_number":2})");
const std::string kIncomplete =
    R"({"type":"error","error":{"message":"The response stream ended before its terminal event. Resend the request.",)"
    R"("type":"server_error","param":null,"code":"incomplete_stream"},"status":502})";
const std::string kInternalObject =
    R"({"message":"The gateway request failed. Retry the request; if this persists, ask the gateway operator )"
    R"(to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"})";
const std::string kInternal = R"({"type":"error","error":)" + kInternalObject + R"(,"status":500})";

server::http::Response whole(std::uint16_t status, std::string type, std::string body,
                             std::vector<server::http::HeaderField> extra = {}) {
  server::http::Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::move(type)});
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

// A stream of two events 200 ms apart whose `settling` flag is raised
// `settling_at` after the relay starts (never for none).
server::http::Response being_settled(net::any_io_executor ex, std::optional<std::chrono::milliseconds> settling_at) {
  server::http::Response answer = streamed(ex, Script{{kCreated, kCompleted}, 200ms});
  answer.settling = std::make_shared<runtime::Event>();
  if (settling_at) {
    net::co_spawn(
        ex,
        [](std::shared_ptr<runtime::Event> settling, std::chrono::milliseconds at) -> net::awaitable<void> {
          co_await pause(at);
          settling->set();
        }(answer.settling, *settling_at),
        net::detached);
  }
  return answer;
}

TEST(RelayResponse, AnswersBecomeFramesOrOneErrorFrame) {
  struct Case {
    const char* name;
    std::function<server::http::Response(net::any_io_executor)> answer;
    std::vector<std::string> frames;
    std::chrono::milliseconds deadline = 30s;
    bool stop = false;
  };
  const std::vector<Case> cases = {
      {"stream in pieces",
       [](auto ex) {
         return streamed(ex, Script{{kCreated.substr(0, 9), kCreated.substr(9) + ": keepalive\n\n" + kDelta,
                                     kCompleted}, 5ms});
       },
       {R"({"type":"response.created","sequence_number":0})", R"({"type":"response.output_text.delta","delta":"hi"})",
        R"({"type":"response.completed","sequence_number":2})"}},
      {"cut after created",
       [](auto ex) { return streamed(ex, Script{{kCreated}}); },
       {R"({"type":"response.created","sequence_number":0})", kIncomplete}},
      {"error event ends the stream",
       [](auto ex) { return streamed(ex, Script{{kCreated, event_text("error", R"({"type":"error"})")}}); },
       {R"({"type":"response.created","sequence_number":0})", R"({"type":"error"})"}},
      {"body broken off",
       [](auto ex) { return streamed(ex, Script{{kCreated}, 0ms, true}); },
       {R"({"type":"response.created","sequence_number":0})", kInternal}},
      {"invalid utf-8", [](auto ex) { return streamed(ex, Script{{"data: \xff\n\n"}}); }, {kInternal}},
      {"whole event stream",
       [](auto) { return whole(200, "text/event-stream; charset=utf-8", kCreated + kCompleted); },
       {R"({"type":"response.created","sequence_number":0})", R"({"type":"response.completed","sequence_number":2})"}},
      {"429 with retry-after",
       [](auto) {
         return whole(429, "application/json", R"({"error":{"code":"rate_limited","message":"Slow."}})",
                      {{"retry-after", "7"}});
       },
       {R"({"type":"error","error":{"code":"rate_limited","message":"Slow."},"status":429,)"
        R"("headers":{"retry-after":"7"}})"}},
      // A 2xx answer that does not stream is the response object itself.
      {"200 json is relayed as it is",
       [](auto) { return whole(200, "application/json", R"({"id":"resp_1","error":null})"); },
       {R"({"id":"resp_1","error":null})"}},
      {"200 json read in pieces",
       [](auto ex) { return streamed(ex, Script{{R"({"id":)", R"("resp_2"})"}, 5ms}, "application/json"); },
       {R"({"id":"resp_2"})"}},
      {"capital event stream is not streamed",
       [](auto) { return whole(200, "TEXT/EVENT-STREAM", R"({"error":"words"})"); },
       {R"({"error":"words"})"}},
      {"200 answer over the session's message bound",
       [](auto) { return whole(200, "application/json", std::string(ws::kMaxMessageBytes + 1, ' ')); },
       {kInternal}},
      {"streamed error body",
       [](auto ex) {
         auto r = streamed(ex, Script{{R"({"error":)", R"("late"})"}, 5ms}, "application/json");
         r.status = 502;
         return r;
       },
       {R"({"type":"error","error":"late","status":502})"}},
      {"error body over the limit",
       [](auto) { return whole(503, "application/json", std::string(ws::kErrorBodyLimit + 1, ' ')); },
       {kInternal}},
      {"error body at the limit",
       [](auto) {
         std::string body = R"({"error":"x"})";
         body.resize(ws::kErrorBodyLimit, ' ');
         return whole(503, "application/json", body);
       },
       {R"({"type":"error","error":"x","status":503})"}},
      // An answer whose account is being settled (its flag raised before or
      // while the relay waits) is read to its end past the frame deadline,
      // each last frame within the send bound alone; without the flag the
      // deadline stops the session.
      {"settling from the start", [](auto ex) { return being_settled(ex, 0ms); },
       {R"({"type":"response.created","sequence_number":0})", R"({"type":"response.completed","sequence_number":2})"},
       100ms},
      {"settling while the relay waits", [](auto ex) { return being_settled(ex, 50ms); },
       {R"({"type":"response.created","sequence_number":0})", R"({"type":"response.completed","sequence_number":2})"},
       100ms},
      {"not settling at the frame deadline", [](auto ex) { return being_settled(ex, std::nullopt); }, {}, 100ms, true},
  };
  for (const Case& c : cases) {
    testing_support::RunTime rt(1);
    rt.run([](const Case& c) -> net::awaitable<void> {
      Pair p = co_await connect_pair();
      ws::PendingFrames pending;
      auto ex = co_await net::this_coro::executor;
      server::http::Response answer = c.answer(ex);
      bool stop = co_await ws::relay_response(*p.server, pending, Clock::now() + c.deadline, std::move(answer));
      EXPECT_EQ(stop, c.stop) << c.name;
      p.server.reset();
      EXPECT_EQ(co_await read_all(*p.client), c.frames) << c.name;
    }(c));
  }
}

TEST(RelayResponse, StopsWhenTheBodyOutlastsTheDeadlineOrTheClientLeaves) {
  for (bool leave : {false, true}) {
    testing_support::RunTime rt(1);
    rt.run([](bool leave) -> net::awaitable<void> {
      Pair p = co_await connect_pair();
      ws::PendingFrames pending;
      auto ex = co_await net::this_coro::executor;
      server::http::Response answer = streamed(ex, Script{{kCreated, kCompleted}, 60s});
      if (leave) co_await p.client->async_close(beast::websocket::close_code::normal, net::use_awaitable);
      auto deadline = leave ? Clock::now() + 30s : Clock::now() + 50ms;
      EXPECT_TRUE(co_await ws::relay_response(*p.server, pending, deadline, std::move(answer)));
    }(leave));
  }
}

// A closing frame comes as a chunk that carries its own charge on the
// request's account. The relay writes the frame from that chunk, so the
// charge stays while a client that reads nothing yet holds the write, and
// goes once the frame is out.
TEST(RelayResponse, AFrameStaysCountedUntilItIsWritten) {
  testing_support::RunTime rt(1);
  rt.run([]() -> net::awaitable<void> {
    Pair p = co_await connect_pair();
    p.client->read_message_max(0);
    ws::PendingFrames pending;
    auto process = std::make_shared<server::http::BodyBytes>();
    // Well past what the loopback's buffers take while the client waits.
    const std::string data = R"({"type":"response.completed","text":")" + std::string(16 << 20, 'a') + R"("})";
    struct Charged {
      Charged(std::shared_ptr<server::http::BodyBytes> process, std::string t)
          : account(server::http::ServerLimits{}.body_bytes_per_process, std::move(process)), text(std::move(t)) {}
      server::http::RequestAccount account;
      std::string text;
    };
    auto charged = std::make_shared<Charged>(process, event_text("response.completed", data));
    EXPECT_TRUE(charged->account.charge(charged->text.size()));
    const std::uint64_t charge = process->held.load();
    EXPECT_GE(charge, charged->text.size());
    const std::string_view text = charged->text;
    auto chunk = server::http::BodyChunk::shared_slice(std::shared_ptr<const std::string>(charged, &charged->text), text);
    charged.reset();
    auto [sender, receiver] = server::http::make_body_channel(1);
    EXPECT_TRUE(sender.try_send(std::move(chunk)));
    { server::http::BodySender ended = std::move(sender); }
    server::http::Response answer;
    answer.headers.push_back({"content-type", "text/event-stream"});
    answer.stream = std::move(receiver);

    std::uint64_t while_written = 0;
    std::optional<std::string> got;
    auto client = [&]() -> net::awaitable<void> {
      co_await pause(300ms);
      while_written = process->held.load();
      got = co_await read_text(*p.client);
    };
    const bool stop =
        co_await (ws::relay_response(*p.server, pending, Clock::now() + 30s, std::move(answer)) && client());
    EXPECT_FALSE(stop);
    EXPECT_EQ(while_written, charge);
    EXPECT_TRUE(got && *got == data) << (got ? got->size() : 0) << " of " << data.size();
    EXPECT_EQ(process->held.load(), 0u);
  }());
}

}  // namespace
