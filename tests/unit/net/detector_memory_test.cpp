// The gateway's memory bound as its detectors see it: the engines of their
// own that crafted scans build count on the same gauge as request bodies,
// within a share of the bound, and are given back when their scans end.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guardrails/detector/detector.h"
#include "guardrails/detector/memory_bound.h"
#include "server/detector_memory.h"
#include "server/http/limits.h"

namespace {

using server::DetectorMemory;
using server::http::BodyBytes;
using server::http::RequestAccount;

// Copies take at most half the bound, and only what the requests' bodies
// leave of it; what is given back leaves the gauge and counts as released.
TEST(DetectorMemory, ChargesTheGatewaysGaugeWithinHalfItsBound) {
  auto process = std::make_shared<BodyBytes>();
  DetectorMemory memory(1000, process);
  EXPECT_TRUE(memory.take(300));
  EXPECT_EQ(process->held.load(), 300u);
  EXPECT_FALSE(memory.take(201));  // past half the bound
  EXPECT_EQ(process->held.load(), 300u);
  {
    RequestAccount request(1000, process);
    ASSERT_TRUE(request.charge(600));
    EXPECT_FALSE(memory.take(101));  // past what the request left
    EXPECT_TRUE(memory.take(100));
    EXPECT_EQ(process->held.load(), 1000u);
    EXPECT_FALSE(request.charge(1));  // the copies count against the requests too
    memory.give_back(100);
  }
  EXPECT_EQ(process->held.load(), 300u);
  memory.give_back(300);
  EXPECT_EQ(process->held.load(), 0u);
  EXPECT_EQ(memory.held(), 0u);
  EXPECT_GE(process->released.load(), 400u);
}

std::string redacted(const guardrails::detector::Detector& d, const std::string& subject) {
  auto got = d.redact(subject);
  if (!got) return "(limit)";
  return *got ? **got : "(none)";
}

// Sixteen crafted scans of a served detector at once: their copies show on
// the gateway's gauge while they run, within the detector's cap and the
// share of the bound, and the gauge is back to nothing once they end. With
// the bound full (requests hold all of it) the same scans end, and an honest
// one is served.
TEST(DetectorMemory, CraftedScansOfAServedDetectorShowOnTheGaugeAndGiveItBack) {
  auto built = guardrails::detector::build(R"({"patterns":["(?:a|b)*a(?:a|b){20}c"],"replacement":"#"})",
                                           guardrails::detector::host_memory());
  ASSERT_TRUE(built) << built.error();
  const std::uint64_t limit = server::http::ServerLimits{}.body_bytes_per_process;
  auto process = std::make_shared<BodyBytes>();
  auto memory = std::make_shared<DetectorMemory>(limit, process);
  server::DetectorMap map{{"crafted", *built}};
  auto served = server::charged_detectors(map, memory);
  const guardrails::detector::Detector& detector = *served->at("crafted");
  // Random a's and b's make the engine build a state at nearly every byte.
  std::string crafted(256 * 1024, 'a');
  std::mt19937 draw(61);
  for (char& c : crafted) c = (draw() & 1) != 0 ? 'a' : 'b';
  std::string honest = "an apple a day, and a banana! ";
  while (honest.size() < 64 * 1024) honest += "a quiet afternoon at the lake, code aaaaaaaaaaaaaaaaaaaaac! ";
  const std::string honest_result = redacted(**built, honest);
  ASSERT_NE(honest_result.find('#'), std::string::npos);

  auto at_once = [&](const std::string& subject) {
    std::vector<std::string> out(16);
    std::barrier start(16);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < out.size(); ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        out[t] = redacted(detector, subject);
      });
    }
    for (auto& th : threads) th.join();
    return out;
  };

  std::atomic<bool> running = true;
  std::uint64_t most = 0;
  std::thread watcher([&] {
    while (running) most = std::max(most, process->held.load());
  });
  for (const std::string& result : at_once(crafted)) EXPECT_TRUE(result == "(limit)" || result == "(none)") << result.substr(0, 16);
  running = false;
  watcher.join();
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, static_cast<std::uint64_t>(detector.memory_cap()));
  EXPECT_LE(most, limit / 2);
  EXPECT_EQ(process->held.load(), 0u);
  EXPECT_EQ(detector.copies_in_use(), 0);

  RequestAccount requests(limit, process);
  ASSERT_TRUE(requests.charge(limit));
  for (const std::string& result : at_once(crafted)) EXPECT_TRUE(result == "(limit)" || result == "(none)") << result.substr(0, 16);
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(process->held.load(), limit);
  for (const std::string& result : at_once(honest)) EXPECT_EQ(result, honest_result);
}

}  // namespace
