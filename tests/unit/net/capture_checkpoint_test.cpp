// The reasoning checkpoint's wait on the run time: delivery's answer, its
// absence until the deadline, and what a failure leaves of the entry.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "capture/route/checkpoint.h"
#include "net/run_time.h"
#include "support/capture_fakes.h"

namespace {

using capture::collector::Entry;
using capture::route::CheckpointWait;
using testing_support::capture_configuration;
using testing_support::capture_request;

// With settlement required an entry stays pending until it is settled, so the tests can still
// inspect it after the wait. The flag decides whether the wait needs delivery's answer.
capture::collector::Configuration settlement(bool asynchronous) {
  auto c = capture_configuration();
  c.settlement_required = true;
  c.asynchronous_delivery = asynchronous;
  return c;
}

struct Rig : testing_support::CollectorRig {
  explicit Rig(bool asynchronous = false) : CollectorRig(settlement(asynchronous)) {}
};

// The deadline is a fixed point on the steady clock, taken when the argument is evaluated, so
// starting the coroutine already uses up part of it.
auto in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

TEST(CaptureCheckpointWait, PassesWithoutAnEntryOrOnceDeliveryAccepts) {
  testing_support::RunTime rt;
  Rig rig;
  EXPECT_EQ(rt.run(capture::route::await_checkpoint(rig.collector, "none", in(std::chrono::seconds(5)))),
            CheckpointWait::passed);
  EXPECT_TRUE(rig.delivery->handed.empty());

  Rig asynchronous(true);
  ASSERT_TRUE(asynchronous.collector->begin(capture_request("r")));
  // The test answers no verdict here, yet the wait passes: with asynchronous delivery the offer is
  // enough, and the entry stays open for more output.
  EXPECT_EQ(rt.run(capture::route::await_checkpoint(asynchronous.collector, "r", in(std::chrono::seconds(5)))),
            CheckpointWait::passed);
  asynchronous.collector->inspect("r", [](Entry& e) {
    EXPECT_TRUE(e.checkpoint_offered);
    EXPECT_FALSE(e.unexposed);
    EXPECT_FALSE(e.output_finished);
  });

  // Answered later, from delivery's own thread.
  ASSERT_TRUE(rig.collector->begin(capture_request("r")));
  // `rt.run` below blocks this thread until the wait ends, so the verdict has to come from another
  // one. It polls because the entry is offered only once that wait has begun.
  std::thread answer([&] {
    bool offered = false;
    while (!offered) {
      rig.collector->inspect("r", [&](Entry& e) { offered = e.checkpoint_offered; });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // handed over just after the offer
    // Index 0 is this request's verdict, since the wait on "none" handed nothing to this rig's
    // delivery.
    rig.delivery->verdicts.at(0)->answer(true);
  });
  EXPECT_EQ(rt.run(capture::route::await_checkpoint(rig.collector, "r", in(std::chrono::seconds(5)))),
            CheckpointWait::passed);
  answer.join();
}

TEST(CaptureCheckpointWait, RefusalAndDeadlineLeaveTheEntryUnexposedAndFinished) {
  testing_support::RunTime rt;
  Rig rig;
  ASSERT_TRUE(rig.collector->begin(capture_request("late")));
  // Gives the entry reasoning to lose; without it the check for absent `provider_reasoning` below
  // would prove nothing.
  rig.collector->reasoning("late", "hidden");
  EXPECT_EQ(rt.run(capture::route::await_checkpoint(rig.collector, "late", in(std::chrono::milliseconds(30)))),
            CheckpointWait::deadline_exceeded);
  rig.collector->inspect("late", [](Entry& e) {
    EXPECT_TRUE(e.unexposed);
    EXPECT_TRUE(e.output_finished);
    EXPECT_FALSE(e.record.provider_reasoning);
  });
  // A second checkpoint of the same entry fails at once.
  EXPECT_EQ(rt.run(capture::route::await_checkpoint(rig.collector, "late", in(std::chrono::seconds(5)))),
            CheckpointWait::failed);

  // Switched only now, so that "late" above ran out of time instead of being refused.
  rig.delivery->accept = false;  // refused at once
  ASSERT_TRUE(rig.collector->begin(capture_request("refused")));
  EXPECT_EQ(rt.run(capture::route::await_checkpoint(rig.collector, "refused", in(std::chrono::seconds(5)))),
            CheckpointWait::failed);
  rig.collector->inspect("refused", [](Entry& e) { EXPECT_TRUE(e.unexposed); });
}

}  // namespace
