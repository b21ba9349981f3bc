// HTTP/2 request bodies seen from the wire: an answer sent before its
// request body ended keeps the stream's window open for the rest of the body
// (read and dropped) within the request deadline and a byte bound, then ends
// the stream with RST_STREAM NO_ERROR; and the memory that unframed bodies
// cost the process stays within the body budget plus the unread windows.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "net/h2_test_client.h"
#include "net/net_support.h"
#include "respond/respond.h"
#include "runtime/event.h"
#include "server/http/h2_session.h"
#include "server/http/listener.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using server::http::Request;
using server::http::Response;
using server::http::ServerLimits;
using testing_support::H2TestClient;
using Clock = std::chrono::steady_clock;

// A server with two routes: one that answers without reading the body (a
// refusal before the body, as for a missing key), one that reads it whole.
class BodyServer {
 public:
  explicit BodyServer(ServerLimits limits) : rt_(2), stop_(std::make_shared<runtime::Event>()) {
    auto bound = rt_.run([] { return server::http::Listener::bind("127.0.0.1", 0); });
    listener_ = std::move(*bound);
    port_ = listener_->local_port();
    auto router = std::make_shared<server::http::Router>();
    router->add("POST", "/refuse", [](Request&) -> net::awaitable<Response> {
      co_return respond::json_response(401, boost::json::object{{"refused", true}});
    });
    router->add("POST", "/body", [](Request& r) -> net::awaitable<Response> {
      auto body = co_await respond::read_body(r);
      if (!body) co_return respond::error_response(body.error());
      co_return respond::json_response(200, boost::json::object{{"size", body->size()}});
    });
    // Reads one byte, then waits for the stream to go (the wait is cut short
    // when it does) and reads what is left, telling how the body ended.
    router->add("POST", "/one-then-rest", [first = first_read_, rest = rest_read_](Request& r)
                                              -> net::awaitable<Response> {
      std::string out;
      (void)co_await r.body->read_some(out, 1);
      first->set_value();
      net::steady_timer gone(co_await net::this_coro::executor, 30s);
      (void)co_await gone.async_wait(net::as_tuple(net::use_awaitable));
      co_await net::this_coro::reset_cancellation_state();
      for (;;) {
        auto n = co_await r.body->read_some(out, 1024);
        if (!n || *n == 0) {
          rest->set_value(n ? "ended after " + std::to_string(out.size()) : std::string("failed"));
          break;
        }
      }
      co_return respond::json_response(200, boost::json::object{});
    });
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    net::co_spawn(net::make_strand(rt_.context()),
                  listener_->serve(
                      router, [stop = stop_]() -> net::awaitable<void> { co_await stop->wait(); }, limits,
                      held_),
                  [done](std::exception_ptr) { done->set_value(); });
  }
  ~BodyServer() {
    stop_->set();
    finished_.wait_for(10s);
    listener_.reset();
    rt_.shutdown();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t held() const { return held_->held.load(); }
  std::future<void> first_read() { return first_read_->get_future(); }
  std::future<std::string> rest_read() { return rest_read_->get_future(); }

 private:
  std::shared_ptr<std::promise<void>> first_read_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<std::string>> rest_read_ = std::make_shared<std::promise<std::string>>();
  testing_support::TestRuntime rt_;
  std::shared_ptr<runtime::Event> stop_;
  std::shared_ptr<server::http::BodyBytes> held_ = std::make_shared<server::http::BodyBytes>();
  std::unique_ptr<server::http::Listener> listener_;
  std::uint16_t port_ = 0;
  std::future<void> finished_;
};

// Sends `total` more bytes of a stream's body in pieces, each once the last
// has left (the server's window updates let it); false when the window
// stayed shut for a second.
bool send_through(H2TestClient& c, std::int32_t id, std::size_t total, bool end) {
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(kPiece, total - sent);
    sent += n;
    c.send(id, std::string(n, 'x'), end && sent == total);
    const auto& s = c.stream(id);
    if (!c.read_until([&] { return s.pending.empty() || s.reset.has_value(); }, 1000ms)) return false;
    if (s.reset) return true;
  }
  return true;
}

// The answer goes out at once; the client, which sends its whole body first
// (more than the stream's window and the connection's, and slowly, for
// longer than a fixed grace of a few seconds would allow), gets through to
// its end, and the stream closes as any other: no reset.
TEST(Http2EarlyAnswer, TheRestOfTheBodyIsReadAndDroppedUntilItEnds) {
  BodyServer s(ServerLimits{});
  H2TestClient c(s.port());
  std::int32_t id = c.open("POST", "/refuse", std::string(1000, 'x'), false);
  ASSERT_TRUE(c.read_until([&] { return c.stream(id).ended; }, 5000ms));
  EXPECT_EQ(c.stream(id).status, 401);
  EXPECT_EQ(c.stream(id).body, R"({"refused":true})");
  const std::size_t rest = 2 * static_cast<std::size_t>(server::http::kH2ConnectionWindow);
  EXPECT_TRUE(send_through(c, id, rest, false));
  for (int i = 0; i < 14; ++i) {
    EXPECT_TRUE(send_through(c, id, 1000, false));
    c.read_until([] { return false; }, 500ms);
  }
  EXPECT_EQ(c.stream(id).reset, std::nullopt);
  EXPECT_TRUE(send_through(c, id, 1000, true));
  EXPECT_TRUE(c.read_until([&] { return c.stream(id).closed; }, 5000ms));
  EXPECT_EQ(c.stream(id).reset, std::nullopt);
  // The connection serves the next stream.
  EXPECT_EQ(c.status(c.open("POST", "/body", "abc", true)), 200);
}

// Past the byte bound, or at the request deadline, the stream is reset with
// NO_ERROR: the client keeps the answer it has read.
TEST(Http2EarlyAnswer, TheStreamIsResetWithNoErrorPastTheBoundOrTheDeadline) {
  struct Case {
    std::string name;
    std::uint64_t discard;
    std::size_t sent;  // after the answer; the body never ends
    Clock::duration body_time;
    Clock::duration earliest;
    Clock::duration latest;
  };
  const std::vector<Case> cases = {
      {"bytes", 1u << 20, 3u << 20, 60s, 0s, 5s},
      {"deadline", 128u << 20, 0, 1500ms, 1300ms, 4500ms},
  };
  for (const Case& k : cases) {
    ServerLimits limits;
    limits.early_answer_discard = k.discard;
    limits.body_time = k.body_time;
    limits.body_min_rate = 0;
    BodyServer s(limits);
    H2TestClient c(s.port());
    const auto opened = Clock::now();
    std::int32_t id = c.open("POST", "/refuse", std::string(1000, 'x'), false);
    ASSERT_TRUE(c.read_until([&] { return c.stream(id).ended; }, 5000ms)) << k.name;
    EXPECT_EQ(c.stream(id).status, 401) << k.name;
    if (k.sent > 0) {
      EXPECT_TRUE(send_through(c, id, k.sent, false)) << k.name;
    }
    EXPECT_TRUE(c.read_until([&] { return c.stream(id).reset.has_value(); }, 8000ms)) << k.name;
    const auto took = Clock::now() - opened;
    EXPECT_EQ(c.stream(id).reset, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR)) << k.name;
    EXPECT_GE(took, k.earliest) << k.name;
    EXPECT_LE(took, k.latest) << k.name;
    EXPECT_EQ(c.stream(id).body, R"({"refused":true})") << k.name;
  }
}

// A connection torn down while a whole body (its end received) still waits
// unread: the handler's next read fails, never reading a cut body as whole.
TEST(Http2RequestBodies, ABodyCutByTheConnectionsEndReadsAsFailed) {
  BodyServer s(ServerLimits{});
  auto first = s.first_read();
  auto rest = s.rest_read();
  {
    H2TestClient c(s.port());
    c.open("POST", "/one-then-rest", "abc", true);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  }
  ASSERT_EQ(rest.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rest.get(), "failed");
}

// A body is charged for the room its string takes, not for its bytes: an
// unframed body of 2.1 MB grows its string to 4 MiB, refused by a budget of
// 3 MiB and read under one of 4 MiB. A declared body takes its length
// exactly.
TEST(Http2RequestBodies, ABodyIsChargedForTheRoomItTakes) {
  struct Case {
    std::uint64_t budget;
    bool declared;
    int status;
  };
  const std::size_t size = 2'100'000;
  for (Case k : {Case{3u << 20, false, 503}, Case{4u << 20, false, 200}, Case{3u << 20, true, 200}}) {
    ServerLimits limits;
    limits.body_bytes_per_connection = k.budget;
    limits.body_bytes_per_process = k.budget;
    BodyServer s(limits);
    H2TestClient c(s.port());
    std::int32_t id = c.open("POST", "/body", {}, false,
                             k.declared ? std::optional<std::uint64_t>(size) : std::nullopt);
    EXPECT_TRUE(send_through(c, id, size, true));
    EXPECT_EQ(c.status(id), k.status) << k.budget << " " << k.declared;
  }
}

// Bytes the process's allocations hold now: in the heaps' arenas and in
// blocks mapped of their own (whether or not their pages were touched yet).
std::uint64_t allocated() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Many unframed bodies (no content-length) at once on one connection, read
// whole by their handlers, more than the body budget allows: what they make
// the process hold at its peak (sampled as the bodies arrive) stays within
// the budget plus the window the connection leaves unread. (Charging bytes
// while the strings grew by doubling, and keeping each stream's received
// bytes in one string that never shrank, held more.) The resident figure of
// a gateway process under the same load is measured in
// bench/h2_body_memory.py.
TEST(Http2RequestBodies, UnframedBodiesCostNoMoreThanTheBudgetAndTheWindows) {
  constexpr std::uint64_t kBudget = 32u << 20;
  constexpr int kStreams = 20;
  constexpr std::size_t kBody = 4'500'000;
  constexpr std::size_t kPiece = 64 * 1024;
  ServerLimits limits;
  limits.body_bytes_per_connection = kBudget;
  limits.body_bytes_per_process = kBudget;
  BodyServer s(limits);
  H2TestClient c(s.port());
  // A first body, so that the threads and buffers every body uses exist
  // before the baseline.
  EXPECT_EQ(c.status(c.open("POST", "/body", std::string(100'000, 'x'), true)), 200);
  const std::uint64_t before = allocated();
  std::uint64_t peak = before;

  std::vector<std::int32_t> ids;
  std::vector<std::size_t> sent(kStreams, 0);
  for (int i = 0; i < kStreams; ++i) ids.push_back(c.open("POST", "/body", {}, false));
  const auto answered = [&](int i) { return c.stream(ids[i]).ended || c.stream(ids[i]).closed; };
  const auto until = Clock::now() + 60s;
  for (bool open = true; open && Clock::now() < until;) {
    open = false;
    for (int i = 0; i < kStreams; ++i) {
      if (answered(i)) continue;
      open = true;
      if (sent[i] < kBody && c.stream(ids[i]).pending.size() < kPiece) {
        std::size_t n = std::min(kPiece, kBody - sent[i]);
        sent[i] += n;
        c.send(ids[i], std::string(n, 'x'), sent[i] == kBody);
      }
    }
    c.read_until([] { return false; }, 2ms);
    peak = std::max(peak, allocated());
  }
  int whole = 0;
  int refused = 0;
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(answered(i)) << i;
    whole += c.stream(ids[i]).status == 200;
    refused += c.stream(ids[i]).status == 503;
  }
  // The budget held some bodies whole and refused others.
  EXPECT_GT(whole, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(whole + refused, kStreams);
  const std::uint64_t allowed = kBudget + static_cast<std::uint64_t>(server::http::kH2ConnectionWindow);
  EXPECT_LE(peak - before, allowed) << "peak " << (peak - before) / (1 << 20) << " MiB over the baseline";
  EXPECT_EQ(s.held(), 0u);
}

}  // namespace
