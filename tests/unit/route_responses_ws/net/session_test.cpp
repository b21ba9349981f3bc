// A whole session against a scripted in-process handler: frames served one
// at a time in arrival order, the pending limit's 1009 close, the frame
// deadline, the server's stop, and what the in-process request carries.
#include <gtest/gtest.h>

#include "net/run_time.h"
#include "route_responses_ws/frame_body.h"
#include "route_responses_ws/net/ws_pair.h"
#include "route_responses_ws/session.h"
#include "route_responses_ws/upgrade.h"
#include "server/http/limits.h"

namespace {

namespace ws = route_responses_ws;
using namespace ws_testing;

// Filled by the handler while a session runs and read by the test afterwards. The handler holds a
// reference to it, so it must outlive the run.
struct Seen {
  std::vector<server::http::Request> requests;  // their bodies are in `bodies`
  std::vector<std::string> bodies;
  bool dropped = false;
  // The process's request-body count (none: unbounded), and what it held
  // once each body was read.
  std::shared_ptr<server::http::BodyBytes> process;
  // Gets one entry per body read, and only when `process` is set, so its indexes then match those
  // of `bodies`.
  std::vector<std::uint64_t> held;
};

// Answers each request with one completed event whose data is the request
// body; a body holding "slow" first waits a minute.
ws::InProcessHandler echo(Seen& seen) {
  // The coroutine reaches `seen` through the closure itself, so the session holding this handler
  // must stay alive while a request waits in it.
  return [&seen](server::AppState, server::http::Request& r) -> net::awaitable<server::http::Response> {
    auto body = co_await server::http::read_all(*r.body, 1 << 20);
    seen.bodies.push_back(body ? *body : "(unreadable)");
    // Sampled while the request is still running, because its charges are due back by the time the
    // session ends.
    if (seen.process) seen.held.push_back(seen.process->held.load());
    // Recorded before the slow wait, so a request abandoned there still counts as having arrived.
    seen.requests.push_back(r);
    seen.requests.back().body = nullptr;  // the session's, gone after the frame
    if (seen.bodies.back().find("slow") != std::string::npos) {
      // If the wait below is cancelled it throws, and the guard is destroyed with `done` still
      // false, which sets `seen.dropped`.
      DropWatch guard{seen.dropped};
      co_await pause(60s);
      guard.done = true;
    }
    server::http::Response answer;
    answer.headers.push_back({"content-type", "text/event-stream; charset=utf-8"});
    answer.headers.push_back({"x-request-id", "never relayed"});
    // Echoing the body lets a test read the rewritten request straight from the frame the client
    // receives.
    answer.body = event_text("response.completed", seen.bodies.back());
    co_return answer;
  };
}

// The 30 s default is far beyond what an echo needs, so the deadline fires only in a test that
// passes a shorter one.
ws::Session session_for(Seen& seen, std::chrono::milliseconds timeout = 30s) {
  ws::Session s;
  s.state.request_timeout = timeout;
  s.headers.add("authorization", "Bearer k");
  s.headers.add("user-agent", "tester");
  s.peer_address = "10.1.2.3";
  s.peer_is_local = true;
  s.handler = echo(seen);
  s.state.body_bytes = seen.process;
  // Shared with the test's client side, which sets it to play a server shutting down.
  s.stopping = std::make_shared<runtime::Event>();
  return s;
}

// Runs the session, then drops its socket as the upgrade handler does.
net::awaitable<void> serve(Pair& p, const ws::Session& session) {
  co_await ws::serve_socket(*p.server, session);
  // Destroying the socket ends the connection, so a client still reading gets an error instead of
  // waiting on.
  p.server.reset();
}

using namespace net::experimental::awaitable_operators;

// One client message: text, or binary when `binary` is set.
struct Sent {
  std::string payload;
  bool binary = false;
};

// Sends everything before it reads anything, so later messages can arrive while an earlier one is
// being served. `replies` must not exceed what the session sends: with the connection still open,
// the extra read would never finish.
net::awaitable<void> talk(WebSocket& client, std::vector<Sent> sent, std::size_t replies,
                          std::vector<std::string>& frames) {
  for (Sent& m : sent) {
    if (m.binary) {
      co_await send_binary(client, std::move(m.payload));
    } else {
      co_await send_text(client, std::move(m.payload));
    }
  }
  while (frames.size() < replies) frames.push_back((co_await read_text(client)).value_or("(closed)"));
  // The close is what lets the session end, and `converse` waits for both sides.
  co_await client.async_close(beast::websocket::close_code::normal, net::use_awaitable);
}

// Sends `sent` to a session, reads `replies` frames, then closes.
std::vector<std::string> converse(Seen& seen, std::vector<Sent> sent, std::size_t replies) {
  testing_support::RunTime rt(1);
  std::vector<std::string> frames;
  // Captures nothing: what a coroutine lambda captures lives in the closure, which may be gone
  // once it suspends, while its parameters are kept in the coroutine frame.
  rt.run([](Seen& seen, std::vector<Sent> sent, std::size_t replies,
            std::vector<std::string>& frames) -> net::awaitable<void> {
    Pair p = co_await connect_pair();
    ws::Session session = session_for(seen);
    // An awaitable does nothing until it is awaited, so neither side starts before the `&&` below
    // runs both together.
    auto served = serve(p, session);
    auto talked = talk(*p.client, std::move(sent), replies, frames);
    co_await (std::move(served) && std::move(talked));
  }(seen, std::move(sent), replies, frames));
  return frames;
}

// Six messages give six replies in the same order, but only the first and the fifth reach the
// handler; the others are answered with errors and the session goes on.
TEST(Session, ServesFramesOneAtATimeInArrivalOrder) {
  Seen seen;
  std::vector<std::string> frames = converse(seen,
                                             {{R"({"type":"response.create","model":"a","stream":"no"})"},
                                              {"[1]"},
                                              {"\x01\x02", true},
                                              {R"({"model":"no type"})"},
                                              {R"({"type":"response.create","model":"b","idempotency":1})"},
                                              {R"({"type":"response.create","stream":false})"}},
                                             6);
  ASSERT_EQ(frames.size(), 6u);
  // The last member moves into the place `type` leaves, so type, model, stream becomes stream,
  // model. The client's "no" is overwritten with true.
  EXPECT_EQ(frames[0], R"({"stream":true,"model":"a"})");
  // `[1]` is well-formed JSON, yet it gets this code because a request has to be an object.
  EXPECT_NE(frames[1].find(R"("code":"invalid_json"},"status":400})"), std::string::npos) << frames[1];
  EXPECT_NE(frames[2].find("Binary WebSocket frames are not supported."), std::string::npos) << frames[2];
  EXPECT_NE(frames[3].find(R"("code":"invalid_request"},"status":400})"), std::string::npos) << frames[3];
  // Here `idempotency` takes the place of `type`, and `stream` is appended because the client sent
  // none.
  EXPECT_EQ(frames[4], R"({"idempotency":1,"model":"b","stream":true})");
  // An explicit false is refused, unlike the "no" of the first message, which was replaced.
  EXPECT_NE(frames[5].find("The 'stream' parameter is not supported"), std::string::npos) << frames[5];
  ASSERT_EQ(seen.requests.size(), 2u);
  const server::http::Request& r = seen.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/responses");
  EXPECT_EQ(r.peer_address, "10.1.2.3");
  EXPECT_TRUE(r.peer_is_local);
  // Exactly the two saved headers: one added by the session itself would break this count.
  ASSERT_EQ(r.headers.fields().size(), 2u);
  EXPECT_EQ(*r.headers.find("authorization"), "Bearer k");
  EXPECT_EQ(*r.headers.find("user-agent"), "tester");
}

// `[[0],[0],…]` inside a request frame of about `size` bytes: tens of times
// its text once parsed.
std::string nested_frame(std::size_t size) {
  // Starts at 4 bytes and grows by 4, so a size of 100'000 gives 25'000 inner arrays.
  std::string input = "[[0]";
  while (input.size() < size) input += ",[0]";
  // The text before `input` is 34 characters long. The prewarm case below cuts it off with
  // `substr(34)` to reuse the array, so the two must change together.
  return R"({"type":"response.create","input":)" + input + "]}";
}

TEST(Session, AFrameIsChargedAsABodyAndOneTheBudgetCannotHoldGetsThe503) {
  constexpr std::uint64_t kLeft = 1 << 20;
  const std::uint64_t limit = server::http::ServerLimits{}.body_bytes_per_process;
  Seen seen;
  seen.process = std::make_shared<server::http::BodyBytes>();
  // Starts the count 1 MiB short of the limit, so small frames are enough to reach it.
  seen.process->held = limit - kLeft;
  // Twice the length of the nested frames that are refused, yet it fits: one flat string costs
  // little more than its text once parsed.
  const std::string fits = R"({"type":"response.create","input":")" + std::string(200'000, 'a') + R"("})";
  std::vector<std::string> frames = converse(seen,
                                             {{nested_frame(100'000)},                       // its parse
                                              {std::string(kLeft + 1, ' ') + "{}"},         // its text
                                              {R"({"type":"response.create","generate":false,"input":)" +
                                               nested_frame(100'000).substr(34)},            // a prewarm's parse
                                              {fits}},
                                             4);
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(frames[i].find(R"("code":"gateway_unavailable"},"status":503)"), std::string::npos) << i << frames[i];
  }
  // The session went on: the frame that fits was served, its text and the
  // route's copy of it counted while the route ran.
  ASSERT_EQ(seen.bodies.size(), 1u);
  // Less "type":"response.create", and "stream":true added.
  EXPECT_EQ(seen.bodies[0].size(), fits.size() - 25 + 14);
  // A lower bound only, since copies made on the way are charged as well.
  EXPECT_GE(seen.held[0], limit - kLeft + fits.size());
  EXPECT_EQ(frames[3], seen.bodies[0]);
  // Everything charged for the frames was given back.
  EXPECT_EQ(seen.process->held.load(), limit - kLeft);
}

// Frames waiting behind a request in flight count against the same bound:
// one that does not fit is kept only as its refusal, and every queued
// payload's charge goes back as it is taken off.
TEST(Session, QueuedFramesAreCountedAgainstTheProcesssBound) {
  constexpr std::uint64_t kLeft = 1 << 20;
  const std::uint64_t limit = server::http::ServerLimits{}.body_bytes_per_process;
  auto process = std::make_shared<server::http::BodyBytes>();
  process->held = limit - kLeft;
  // Declared before the queue, which keeps a pointer to it, so that it is destroyed after the
  // queue.
  ws::FrameQueueBudget budget(process);
  ws::PendingFrames pending(&budget);
  // False means the queue's own limits were not passed. A payload the process has no room for does
  // not overflow the queue; it still takes a place in it, as the size of 2 shows.
  EXPECT_FALSE(pending.push(ws::Message{ws::MessageKind::text, std::string(kLeft + 1, 'a')}));
  EXPECT_FALSE(pending.push(ws::Message{ws::MessageKind::text, std::string(100'000, 'b')}));
  EXPECT_EQ(pending.size(), 2u);
  // The refused message counts for nothing here because its payload was not kept.
  EXPECT_EQ(pending.bytes(), 100'000u);
  EXPECT_GE(process->held.load(), limit - kLeft + 100'000);
  auto refused = pending.pop();
  ASSERT_TRUE(refused);
  // The mark comes out in the message's own turn, so its refusal can be sent in arrival order.
  EXPECT_TRUE(refused->over_budget);
  EXPECT_TRUE(refused->payload.empty());
  auto kept = pending.pop();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->over_budget);
  EXPECT_EQ(kept->payload, std::string(100'000, 'b'));
  EXPECT_EQ(process->held.load(), limit - kLeft);
  EXPECT_EQ(pending.bytes(), 0u);
}

// With `generate` false the first message gets three frames, created, in progress and completed,
// and the second a single error, which makes the four read here.
TEST(Session, PrewarmIsAnsweredLocally) {
  Seen seen;
  std::vector<std::string> frames =
      converse(seen,
               {{R"({"type":"response.create","generate":false,"model":"m"})"},
                {R"({"type":"response.create","generate":false,"logprobs":false})"}},
               4);
  EXPECT_TRUE(seen.requests.empty());
  ASSERT_EQ(frames.size(), 4u);
  // `rfind` with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(frames[0].rfind(R"({"type":"response.created",)", 0), 0u) << frames[0];
  EXPECT_EQ(frames[1].rfind(R"({"type":"response.in_progress",)", 0), 0u) << frames[1];
  EXPECT_EQ(frames[2].rfind(R"({"type":"response.completed",)", 0), 0u) << frames[2];
  // Naming `logprobs` is enough to be refused here, even with the value false.
  EXPECT_NE(frames[3].find("Responses probability output requires generate=true."), std::string::npos);
}

// How the session ends when it must stop: the close it sends, if any.
struct Ending {
  std::vector<std::string> frames;
  // Empty when the connection ended without a close frame.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

enum class Stop { overflow, deadline, server_stopping };

// Brings the session to the state the stop needs: idle after a finished exchange for a server
// stop, or busy with a slow request for the other two.
net::awaitable<void> until_stopped(Stop stop, WebSocket& client, const ws::Session& session, Ending& ending) {
  if (stop == Stop::server_stopping) {
    co_await send_text(client, R"({"type":"response.create","n":1})");
    // Reading the reply first proves the request was answered, so the stop cannot cut it off.
    ending.frames.push_back((co_await read_text(client)).value_or("(closed)"));
    session.stopping->set();
  } else {
    // The key alone puts "slow" in the body, which is what the handler searches for.
    co_await send_text(client, R"({"type":"response.create","slow":true})");
  }
  if (stop == Stop::overflow) {
    // With the slow request in flight, eight of these fill the queue and the ninth overflows it.
    for (int i = 0; i < 9; ++i) co_await send_text(client, R"({"type":"response.create"})");
  }
  for (auto& f : co_await read_all(client)) ending.frames.push_back(std::move(f));
  auto reason = client.reason();
  // Beast leaves the code at `none` when no close frame was received.
  if (reason.code != beast::websocket::close_code::none) ending.close_code = reason.code;
  ending.close_reason = std::string(reason.reason.data(), reason.reason.size());
}

Ending run_until_stopped(Stop stop, Seen& seen) {
  testing_support::RunTime rt(1);
  Ending ending;
  rt.run([](Stop stop, Seen& seen, Ending& ending) -> net::awaitable<void> {
    Pair p = co_await connect_pair();
    // 50 ms runs out long before the handler's one-minute wait, while 30 s leaves the other stops
    // to act first.
    ws::Session session = session_for(seen, stop == Stop::deadline ? 50ms : 30s);
    auto served = serve(p, session);
    auto talked = until_stopped(stop, *p.client, session, ending);
    co_await (std::move(served) && std::move(talked));
  }(stop, seen, ending));
  return ending;
}

TEST(Session, StopsWithTheRightClose) {
  {
    Seen seen;
    Ending e = run_until_stopped(Stop::overflow, seen);
    EXPECT_TRUE(e.frames.empty());
    EXPECT_EQ(e.close_code, std::optional<std::uint16_t>(1009));
    EXPECT_EQ(e.close_reason, "Pending request limit exceeded");
    EXPECT_TRUE(seen.dropped);
    // The queued messages were discarded with the session: only the slow request reached the
    // handler.
    EXPECT_EQ(seen.requests.size(), 1u);
  }
  {
    Seen seen;
    Ending e = run_until_stopped(Stop::deadline, seen);
    EXPECT_TRUE(e.frames.empty());
    // A missed deadline drops the connection without a close frame.
    EXPECT_EQ(e.close_code, std::nullopt);
    EXPECT_TRUE(seen.dropped);
  }
  {
    Seen seen;
    Ending e = run_until_stopped(Stop::server_stopping, seen);
    EXPECT_EQ(e.frames, std::vector<std::string>{R"({"n":1,"stream":true})"});
    EXPECT_EQ(e.close_code, std::optional<std::uint16_t>(1001));
  }
}

TEST(Upgrade, SavedHeadersDropTheHandshakeAndTheIdempotencyKey) {
  server::http::Headers h;
  for (const char* name : {"connection", "upgrade", "content-length", "sec-websocket-key", "sec-websocket-version",
                           "sec-websocket-extensions", "sec-websocket-protocol", "idempotency-key"}) {
    h.add(name, "x");
  }
  h.add("authorization", "Bearer k");
  h.add("x-forwarded-for", "1.2.3.4");
  // Shares the prefix of the dropped names but is kept, so headers are dropped by full name, not
  // by prefix.
  h.add("sec-websocket-accept", "kept");
  // A second value under the same name, which must go as well as the first.
  h.add("idempotency-key", "again");
  server::http::Headers saved = ws::saved_headers(h);
  std::vector<std::string> names;
  for (const auto& f : saved.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-forwarded-for", "sec-websocket-accept"}));
}

}  // namespace
