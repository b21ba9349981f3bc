// The response tap: what it reads of an answer's head, how it claims the
// pending entry, how it keeps the body within the collector's budgets (in
// memory, then in a spill file), and what it hands over at the end.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capture/link/ports.h"
#include "capture/response/tap.h"
#include "support/capture_fakes.h"
#include "support/temp_dir.h"

namespace {

using capture::collector::Entry;
using capture::response::HeaderList;
using capture::response::Tap;
using testing_support::capture_configuration;
using testing_support::capture_request;
using testing_support::CollectorRig;

std::unique_ptr<Tap> arm(CollectorRig& rig, const HeaderList& headers = {{"x-request-id", "r"}},
                         std::optional<std::uint64_t> exact = std::nullopt) {
  return Tap::arm(rig.collector, "r", 200, headers, exact);
}

TEST(CaptureTap, AnswerHead) {
  using capture::response::content_length;
  using capture::response::event_stream_type;
  EXPECT_TRUE(event_stream_type("text/event-stream"));
  EXPECT_TRUE(event_stream_type("text/event-stream; charset=utf-8"));
  EXPECT_FALSE(event_stream_type("TEXT/EVENT-STREAM"));
  EXPECT_FALSE(event_stream_type("text/event-strea"));
  EXPECT_FALSE(event_stream_type("text/event-stream\x01"));
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  } cases[] = {{"12", 12},  {"+12", 12}, {"-1", std::nullopt}, {"+", std::nullopt}, {"12a", std::nullopt},
               {"", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(content_length(c.value), c.length) << c.value;

  auto head = capture::response::read_head(
      201, {{"content-type", "text/event-stream"}, {"content-length", "7"}, {"x-gateway-deployment", "dep-1"}}, 9);
  EXPECT_TRUE(head.sse);
  EXPECT_EQ(head.expected_length, 9u);  // the body's own exact size wins
  EXPECT_EQ(head.deployment, "dep-1");
  EXPECT_FALSE(capture::response::read_head(200, {{"x-gateway-deployment", "d\x80"}}, std::nullopt).deployment);
}

TEST(CaptureTap, ArmingClaimsTheEntryOnceAndClearsTheRelayWait) {
  auto config = capture_configuration();
  config.relay_metadata = true;
  CollectorRig rig(config);
  EXPECT_EQ(arm(rig), nullptr);  // nothing pending
  ASSERT_TRUE(rig->begin(capture_request("r")));
  auto first = arm(rig);
  ASSERT_NE(first, nullptr);
  rig->inspect("r", [](Entry& e) { EXPECT_TRUE(e.relay_expected); });
  // A second answer passes untouched, yet still says no relay will come.
  EXPECT_EQ(arm(rig, {}), nullptr);
  rig->inspect("r", [](Entry& e) { EXPECT_FALSE(e.relay_expected); });
}

TEST(CaptureTap, MemoryGrowsInStepsAndStopsAtTheCeiling) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  auto tap = arm(rig);
  const auto& budget = *rig->body_budget();
  EXPECT_FALSE(tap->tee(std::string(5000, 'a')));
  EXPECT_EQ(tap->charged(), 9095u);
  EXPECT_EQ(budget.bytes.load(), 9095u);
  // Past maximum_response_bytes without a spill store: not teed, and
  // nothing after it either.
  tap->tee(std::string(1'048'576, 'b'));
  EXPECT_TRUE(tap->truncated());
  tap->tee("c");
  ASSERT_TRUE(tap->finish(false).wait());
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  const auto& wire = *rig.delivery->handed[0].wire;
  EXPECT_EQ(wire.body, std::string(5000, 'a'));
  EXPECT_TRUE(wire.truncated);
  EXPECT_FALSE(wire.client_disconnected);
  EXPECT_EQ(wire.maximum, 1'048'576u);
  EXPECT_EQ(budget.bytes.load(), 9095u);  // held by the wire response
  rig.delivery->handed.clear();
  EXPECT_EQ(budget.bytes.load(), 0u);
}

TEST(CaptureTap, SmallChunksUpToTheCeilingGrowTheBufferGeometrically) {
  CollectorRig rig;  // maximum_response_bytes 1 MiB
  ASSERT_TRUE(rig->begin(capture_request("r")));
  auto tap = arm(rig);
  const auto& budget = *rig->body_budget();
  const std::string chunk(100, 'x');
  std::uint64_t last = 0;
  int growths = 0;
  for (int i = 0; i < 10'485; ++i) {  // 1,048,500 bytes: just under the ceiling
    tap->tee(chunk);
    if (tap->charged() != last) {
      ++growths;
      last = tap->charged();
    }
    // Charged at the capacity held, never past the ceiling.
    ASSERT_EQ(budget.bytes.load(), tap->charged());
    ASSERT_LE(tap->charged(), 1'048'576u);
  }
  EXPECT_FALSE(tap->truncated());
  // Doubling from 4,195 bytes reaches the ceiling in 9 steps; steps of a
  // fixed 4 KiB took about 250, each copying the whole buffer.
  EXPECT_LE(growths, 10);
  EXPECT_EQ(tap->charged(), 1'048'576u);
}

TEST(CaptureTap, KnownLengthFinishesOnTheLastByteAndARefusalIsReported) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  auto tap = arm(rig, {{"x-request-id", "r"}, {"content-length", "6"}});
  EXPECT_FALSE(tap->tee("abc"));
  EXPECT_TRUE(tap->tee("def"));
  rig.delivery->accept = false;
  EXPECT_FALSE(tap->finish(false).wait());
  EXPECT_TRUE(tap->finish(false).wait());  // once only

  // Withdrawn by the host: a refused hand-over is no failure.
  ASSERT_TRUE(rig->begin(capture_request("w")));
  auto withdrawn = Tap::arm(rig.collector, "w", 200, {}, std::nullopt);
  rig->inspect("w", [](Entry& e) { e.withdrawn->store(true); });
  EXPECT_TRUE(withdrawn->finish(false).wait());
}

TEST(CaptureTap, ReleasedUnfinishedTapIsAnAbandonedCapture) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  {
    auto tap = arm(rig);
    tap->tee("partial");
  }
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  EXPECT_EQ(rig.delivery->handed[0].wire->body, "partial");
  EXPECT_TRUE(rig.delivery->handed[0].wire->client_disconnected);
}

class CaptureTapSpill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = capture::spill::SpillStore::create(
        capture::spill::Configuration{dir_.path(), 1'048'576, 1'048'576, 1'048'576, 4'096});
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    auto config = capture_configuration();
    config.maximum_response_bytes = 64;
    rig_ = std::make_unique<CollectorRig>(config, std::make_shared<capture::link::SpillAdapter>(store_));
    ASSERT_TRUE((*rig_)->begin(capture_request("r")));
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing_support::TempDir dir_;
  std::shared_ptr<capture::spill::SpillStore> store_;
  std::unique_ptr<CollectorRig> rig_;
};

TEST_F(CaptureTapSpill, PastTheCeilingTheBodyMovesToASpillFile) {
  auto tap = arm(*rig_);
  EXPECT_FALSE(tap->wants_permit());  // a spill store needs no permits
  const std::string first(40, 'a'), second(30, 'b');
  tap->tee(first);
  EXPECT_EQ((*rig_)->body_budget()->bytes.load(), 64u);
  tap->tee(second);  // past 64 bytes: the kept bytes go first
  EXPECT_TRUE(tap->spilling());
  EXPECT_EQ((*rig_)->body_budget()->bytes.load(), 0u);
  tap->tee("kl");
  ASSERT_TRUE(tap->finish(false).wait());
  const auto& wire = *rig_->delivery->handed.at(0).wire;
  ASSERT_TRUE(wire.spill);
  EXPECT_EQ(wire.spill->wait(5), 72u);
  EXPECT_EQ(contents(wire.spill->path()), first + second + "kl");
  EXPECT_TRUE(wire.body.empty());
  EXPECT_FALSE(wire.truncated);
}

TEST_F(CaptureTapSpill, WithdrawingWhileSpillingLosesTheFile) {
  auto tap = arm(*rig_);
  tap->tee(std::string(100, 'x'));
  ASSERT_TRUE(tap->spilling());
  (*rig_)->inspect("r", [](Entry& e) { e.withdrawn->store(true); });
  tap->tee("more");
  EXPECT_TRUE(tap->truncated());
  EXPECT_FALSE(tap->spilling());
  rig_->delivery->accept = false;
  EXPECT_TRUE(tap->finish(false).wait());
}

}  // namespace
