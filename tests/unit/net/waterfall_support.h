#pragma once
// The ladder's tests share one set-up: a run time, a scripted control plane
// behind a bridge, and a context for request "r1".

#include <chrono>
#include <memory>

#include "net/net_support.h"
#include "net/scripted_bridge.h"
#include "settlement/guard/guard.h"
#include "waterfall/records.h"

namespace testing_support {

struct LadderFixture {
  TestRuntime rt;
  ScriptedPlane plane;
  std::shared_ptr<bridge::Bridge> bridge = plane.start();
  std::shared_ptr<settlement::ActiveCounter> active = std::make_shared<settlement::ActiveCounter>(0);
  waterfall::AttemptContext ctx;

  LadderFixture() {
    ctx.bridge = bridge.get();
    ctx.request_id = "r1";
  }
  // Calls queued by guards dropped off the run time are answered before the
  // plane goes.
  ~LadderFixture() { bridge->shutdown(); }

  // A guard for "r1".
  settlement::AttemptGuard guard() { return settlement::AttemptGuard(bridge, active, "r1", std::chrono::steady_clock::now()); }
};

}  // namespace testing_support
