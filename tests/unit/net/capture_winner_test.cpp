// A committed winner's observer in the relay: the logprobs the relay held
// before it existed move to the pending capture, and every event the relay
// yields afterwards reaches the capture through it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "capture/logprobs/buffer.h"
#include "capture/route/observe_winner.h"
#include "net/relay_support.h"
#include "support/capture_fakes.h"

namespace {

using capture::collector::Entry;
using testing_support::capture_configuration;
using testing_support::capture_request;
using testing_support::CollectorRig;

capture::logprobs::Delta token(const std::string& text) {
  capture::logprobs::Delta d;
  d.logprobs.emplace();
  d.logprobs->content = std::vector<logprobs::TokenLogprob>{{text, {}, std::nullopt, -1}};
  return d;
}

TEST(CaptureWinner, ObserverInstalledInTheRelayReceivesHeldAndLaterOutput) {
  testing_support::RunTime rt;
  auto config = capture_configuration();
  config.capture_logprobs = true;
  config.maximum_response_bytes = 65'536;  // leaves the logprobs room in one record
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  ASSERT_TRUE(rig->wants_logprobs("r"));

  auto relay = std::make_unique<relay::UpstreamRelay>(
      upstream::network::Response(upstream::network::ExchangeLease{}, 200, {}), dialects::Dialect::openai_compatible,
      dialects::CallIds::without_request(), testing_support::Clock::now() + std::chrono::hours(1));
  auto buffer = std::make_shared<capture::logprobs::Buffer>();
  relay->normalizer().retain_chat_logprobs(std::make_unique<capture::logprobs::ChatProbabilities>(buffer));
  buffer->push(token("He"));
  relay->queue_events({});  // no observer yet: the relay holds the delta
  ASSERT_EQ(relay->held_logprobs().deltas.size(), 1u);
  relay->held_logprobs().injected = true;

  capture::reasoning::ObserverFlags flags;
  flags.keep_reasoning = true;
  capture::route::observe_committed_winner(rig.collector, "r", flags, nullptr,
                                           {events::Event::ReasoningTextDelta{"first "}}, *relay);
  EXPECT_TRUE(relay->held_logprobs().deltas.empty());

  buffer->push(token("llo"));
  relay->queue_events({events::Event::ReasoningTextDelta{"second"}});
  relay->close_transport();
  testing_support::drain(rt, *relay);
  rig->inspect("r", [](Entry& e) {
    EXPECT_EQ(e.record.provider_reasoning, "first second");
    ASSERT_TRUE(e.record.provider_logprobs);
    EXPECT_TRUE(e.record.provider_logprobs->logprobs_injected);
    ASSERT_EQ(e.record.provider_logprobs->content.size(), 2u);
    EXPECT_EQ(e.record.provider_logprobs->content[1].token, "llo");
  });
}

}  // namespace
