// The response tap on the run time: a route's answer passes through
// `capture_response` and reaches the client unchanged while the pending
// capture receives the same bytes; refusals, abandoned bodies and the body
// permits behave as the route and the client see them.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "capture/port.h"
#include "capture/route/capture_response.h"
#include "capture/route/verdict.h"
#include "net/run_time.h"
#include "support/capture_fakes.h"

namespace {

namespace asio = boost::asio;
using server::http::BodyChunk;
using server::http::BodyReceiver;
using server::http::BodySender;
using server::http::Response;
using testing_support::capture_configuration;
using testing_support::capture_request;

struct Client {
  std::string body;
  BodyReceiver::Status last = BodyReceiver::Status::chunk;
};

// The route sends `chunks` and ends its body.
asio::awaitable<void> produce(BodySender sender, std::vector<std::string> chunks) {
  for (auto& c : chunks) co_await sender.send(BodyChunk(std::move(c)), std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// The client reads the whole body, or only `limit` chunks and then leaves.
asio::awaitable<Client> consume(std::shared_ptr<BodyReceiver> stream, int limit = -1) {
  Client client;
  for (int n = 0; limit < 0 || n < limit; ++n) {
    BodyChunk chunk;
    client.last = co_await stream->receive(chunk);
    if (client.last != BodyReceiver::Status::chunk) break;
    client.body.append(chunk.bytes());
  }
  if (limit >= 0) stream->close();
  co_return client;
}

Response streamed(std::shared_ptr<BodyReceiver> stream) {
  Response answer;
  answer.headers = {{"content-type", "text/event-stream"}, {"x-request-id", "r"}};
  answer.stream = std::move(stream);
  return answer;
}

// A collector over the fake delivery with the run time's body permits.
struct Rig : testing_support::CollectorRig {
  std::shared_ptr<capture::route::TapPermits> permits;
  explicit Rig(capture::collector::Configuration c = capture_configuration())
      : Rig(c, capture::route::make_body_permits(c)) {}
  Rig(capture::collector::Configuration c, std::shared_ptr<capture::route::TapPermits> p)
      : CollectorRig(c, nullptr, p), permits(std::move(p)) {}
};

template <class Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

TEST(CaptureTapRoute, RelayedStreamReachesTheClientAndTheCapture) {
  testing_support::RunTime rt;
  Rig rig;
  ASSERT_TRUE(rig.collector->begin(capture_request("r")));
  auto [sender, receiver] = server::http::make_body_channel();
  Response teed = capture::route::capture_response(rig.collector, "r", streamed(receiver), rt.executor());
  EXPECT_NE(teed.stream, receiver);
  EXPECT_EQ(teed.headers.size(), 2u);
  asio::co_spawn(rt.io(), produce(std::move(sender), {"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}), asio::detached);
  Client client = rt.run(consume(teed.stream));
  EXPECT_EQ(client.body, "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
  EXPECT_EQ(client.last, BodyReceiver::Status::end);
  // Handed over before the client saw the end.
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  const auto& wire = *rig.delivery->handed[0].wire;
  EXPECT_EQ(wire.body, client.body);
  EXPECT_TRUE(wire.sse);
  EXPECT_FALSE(wire.client_disconnected);
  EXPECT_FALSE(rig.collector->pending("r"));

  // A second answer for the same request passes untouched.
  auto [other_sender, other] = server::http::make_body_channel();
  EXPECT_EQ(capture::route::capture_response(rig.collector, "r", streamed(other), rt.executor()).stream, other);
}

TEST(CaptureTapRoute, WholeBodyAndRefusedCapture) {
  testing_support::RunTime rt;
  Rig rig;
  // An empty body ends at once and is still captured.
  ASSERT_TRUE(rig.collector->begin(capture_request("empty")));
  Response empty = capture::route::capture_response(rig.collector, "empty", Response{}, rt.executor());
  Client nothing = rt.run(consume(empty.stream));
  EXPECT_EQ(nothing.body, "");
  EXPECT_EQ(nothing.last, BodyReceiver::Status::end);
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  EXPECT_EQ(rig.delivery->handed[0].wire->body, "");

  ASSERT_TRUE(rig.collector->begin(capture_request("r")));
  rig.delivery->accept = false;
  Response answer;
  answer.headers = {{"content-type", "application/json"}};
  answer.body = R"({"id":"x"})";
  Response teed = capture::route::capture_response(rig.collector, "r", std::move(answer), rt.executor());
  ASSERT_TRUE(teed.stream);
  EXPECT_TRUE(teed.body.empty());
  // The refusal replaces the last (here the only) chunk: the body breaks off.
  Client client = rt.run(consume(teed.stream));
  EXPECT_EQ(client.body, "");
  EXPECT_EQ(client.last, BodyReceiver::Status::aborted);
}

TEST(CaptureTapRoute, ClientThatLeavesFinishesTheCaptureAsDisconnected) {
  testing_support::RunTime rt;
  Rig rig;
  ASSERT_TRUE(rig.collector->begin(capture_request("r")));
  auto [sender, receiver] = server::http::make_body_channel();
  Response teed = capture::route::capture_response(rig.collector, "r", streamed(receiver), rt.executor());
  asio::co_spawn(rt.io(), produce(sender, {"one", "two"}), asio::detached);
  Client client = rt.run(consume(teed.stream, 1));
  EXPECT_EQ(client.body, "one");
  teed.stream.reset();
  // The route keeps sending into a channel nobody reads any more.
  asio::co_spawn(rt.io(), produce(std::move(sender), {"three"}), asio::detached);
  // The admission goes once the hand-over has returned.
  ASSERT_TRUE(eventually([&] { return rig.collector->admitted() == 0; }));
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  EXPECT_TRUE(rig.delivery->handed[0].wire->client_disconnected);
}

Response whole(std::string body) {
  Response r;
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A request dropped between its outcome and the tee (its client left)
// finishes its record at once, with the head of the whole answer it held
// last, or only its request's id before one was made (relay metadata still
// expected), and none of its body; one that reached the tee leaves the
// record to the tap, and one never armed (no answer of it is teed) leaves
// it alone.
TEST(CaptureTapRoute, ARecordHeldUntilTheTeeAndDroppedFinishesAsDeparted) {
  testing_support::RunTime rt;
  Rig rig;
  ASSERT_TRUE(rig.collector->begin(capture_request("dropped")));
  {
    capture::HeldBack held;
    held.arm(rig.collector, "dropped");
    held.hold(whole(R"({"id":"first"})"));
    Response replaced;
    replaced.status = 503;
    replaced.headers = {{"content-type", "text/event-stream"}, {"x-gateway-deployment", "dep-1"}};
    replaced.body = "data: {}\n\n";
    held.hold(replaced);
    capture::HeldBack moved(std::move(held));
    EXPECT_TRUE(rig.collector->pending("dropped"));
  }
  EXPECT_FALSE(rig.collector->pending("dropped"));
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  const auto& wire = *rig.delivery->handed[0].wire;
  EXPECT_EQ(wire.status, 503);
  EXPECT_TRUE(wire.sse);
  EXPECT_TRUE(wire.client_disconnected);
  EXPECT_EQ(wire.body, "");
  EXPECT_EQ(rig.delivery->handed[0].record.deployment_id, std::optional<std::string>("dep-1"));

  // Dropped while its answer was still being made: no head at all.
  ASSERT_TRUE(rig.collector->begin(capture_request("unanswered")));
  {
    capture::HeldBack held;
    held.arm(rig.collector, "unanswered");
  }
  EXPECT_FALSE(rig.collector->pending("unanswered"));
  ASSERT_EQ(rig.delivery->handed.size(), 2u);
  EXPECT_TRUE(rig.delivery->handed[1].wire->client_disconnected);
  EXPECT_FALSE(rig.delivery->handed[1].wire->sse);
  EXPECT_EQ(rig.delivery->handed[1].wire->body, "");
  EXPECT_EQ(rig.delivery->handed[1].record.deployment_id, std::nullopt);
  {
    // The request was admitted: relay metadata the host hands over later
    // still reaches its record.
    auto relayed = capture_configuration();
    relayed.relay_metadata = true;
    Rig relay_rig(relayed);
    ASSERT_TRUE(relay_rig.collector->begin(capture_request("unanswered")));
    {
      capture::HeldBack held;
      held.arm(relay_rig.collector, "unanswered");
    }
    EXPECT_TRUE(relay_rig.collector->pending("unanswered"));
    ASSERT_TRUE(relay_rig.collector->claim_relay("unanswered"));
    (void)relay_rig.collector->finish_relay(
        "unanswered",
        R"({"wire_request":{"method":"POST"},"headers":[],"timing":null,"relay_completed":false,)"
        R"("client_disconnected":true})",
        "");
    EXPECT_FALSE(relay_rig.collector->pending("unanswered"));
    ASSERT_EQ(relay_rig.delivery->handed.size(), 1u);
    EXPECT_TRUE(relay_rig.delivery->handed[0].wire->client_disconnected);
  }

  ASSERT_TRUE(rig.collector->begin(capture_request("unarmed")));
  {
    capture::HeldBack held;
    held.hold(whole(R"({"id":"unarmed"})"));
  }
  EXPECT_TRUE(rig.collector->pending("unarmed"));

  ASSERT_TRUE(rig.collector->begin(capture_request("teed")));
  {
    capture::HeldBack held;
    held.arm(rig.collector, "teed");
    held.hold(whole(R"({"id":"teed"})"));
    Response teed = capture::route::capture_response(rig.collector, "teed", whole(R"({"id":"teed"})"), rt.executor());
    held.reached_tee();
    Client client = rt.run(consume(teed.stream));
    EXPECT_EQ(client.body, R"({"id":"teed"})");
  }
  ASSERT_EQ(rig.delivery->handed.size(), 3u);
  EXPECT_FALSE(rig.delivery->handed[2].wire->client_disconnected);
  EXPECT_EQ(rig.delivery->handed[2].wire->body, R"({"id":"teed"})");
}

// A 100-byte answer keeps 100 + 4095 bytes of buffer, and as many permits.
constexpr std::uint64_t kSmallAnswerCharge = 4195;

TEST(CaptureTapRoute, BodyPermitsBoundTheAnswersTeedIntoMemory) {
  testing_support::RunTime rt;
  auto config = capture_configuration();
  config.maximum_pending_bytes = config.maximum_response_bytes;  // one whole answer at a time
  Rig rig(config);
  ASSERT_EQ(rig.permits->available(), config.maximum_pending_bytes);
  ASSERT_TRUE(rig.collector->begin(capture_request("a")));
  ASSERT_TRUE(rig.collector->begin(capture_request("b")));
  const std::string first(100, 'a');
  Response a = capture::route::capture_response(rig.collector, "a", whole(first), rt.executor());
  EXPECT_EQ(rt.run(consume(a.stream)).body, first);
  // "a" keeps the permits of its bytes until delivery lets it go; "b" needs
  // a whole answer's.
  EXPECT_EQ(rig.permits->available(), config.maximum_pending_bytes - kSmallAnswerCharge);
  Response b = capture::route::capture_response(rig.collector, "b", whole("second"), rt.executor());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rig.collector->pending("b"));
  auto released = std::move(rig.delivery->handed);
  rig.delivery->handed.clear();
  released.clear();  // gives "a"'s permits back; "b" may now hand over
  EXPECT_EQ(rt.run(consume(b.stream)).body, "second");
  EXPECT_FALSE(rig.collector->pending("b"));
}

TEST(CaptureTapRoute, FinishedAnswersKeepOnlyThePermitsOfTheirBytes) {
  testing_support::RunTime rt;
  auto config = capture_configuration();
  config.maximum_response_bytes = 1 << 20;
  config.maximum_pending_bytes = 2 << 20;  // two whole answers
  // Unsettled entries stay pending after their answers, holding their bytes,
  // as entries waiting for relay metadata do.
  config.settlement_required = true;
  Rig rig(config);
  const std::string body(100, 'x');
  for (const char* id : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(rig.collector->begin(capture_request(id)));
    Response teed = capture::route::capture_response(rig.collector, id, whole(body), rt.executor());
    auto client = asio::co_spawn(rt.io(), consume(teed.stream), asio::use_future);
    // Permits counted per answer stalled the third answer here.
    ASSERT_EQ(client.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Client got = client.get();
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.last, BodyReceiver::Status::end);
    EXPECT_TRUE(rig.collector->pending(id));
  }
  EXPECT_EQ(rig.permits->available(), config.maximum_pending_bytes - 4 * kSmallAnswerCharge);
  for (const char* id : {"a", "b", "c", "d"}) rig.collector->settle(id, false, false);
  EXPECT_TRUE(eventually([&] { return rig.permits->available() == config.maximum_pending_bytes; }));
}

}  // namespace

namespace {

// Delivery's verdict is awaited on the loop: the loop serves other work
// meanwhile, and the waiter resumes on the loop, not on the answering thread.
TEST(CaptureVerdictWait, ResumesOnTheLoopAndLeavesItFree) {
  testing_support::RunTime rt(1);
  auto verdict = std::make_shared<capture::collector::Verdict>();
  std::atomic<bool> other_ran{false};
  auto waiter = [&]() -> asio::awaitable<bool> {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<std::optional<bool>> answer = co_await capture::route::await_verdict(verdict, deadline);
    co_return answer == std::optional<std::optional<bool>>(true) && rt.io().get_executor().running_in_this_thread();
  };
  auto result = asio::co_spawn(rt.io(), waiter(), asio::use_future);
  // The one loop thread is not held by the wait.
  asio::post(rt.io(), [&] { other_ran = true; });
  ASSERT_TRUE(eventually([&] { return other_ran.load(); }));
  std::thread answering([&] { verdict->answer(true); });
  answering.join();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get());

  // No answer by the deadline: none.
  auto silent = std::make_shared<capture::collector::Verdict>();
  auto late = [&]() -> asio::awaitable<bool> {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    co_return !(co_await capture::route::await_verdict(silent, deadline)).has_value();
  };
  EXPECT_TRUE(rt.run(late()));
}

}  // namespace
