#pragma once
// A request admitted on the model road, for tests of its one ending
// (`route_road::settled_answer`): a scripted control plane, the attempt
// guard bound to attempt "a1" of request "r1", and the replay store a keyed
// answer is published to under `key`. Answers are given as their clients
// read them, whole.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>

#include "net/net_support.h"
#include "net/read_whole.h"
#include "net/scripted_bridge.h"
#include "replay/store/store.h"
#include "respond/cached.h"
#include "respond/request_budget.h"
#include "server/http/limits.h"
#include "route_road/ending.h"

namespace testing_support {

struct RoadAnswer {
  static constexpr std::int64_t kCreated = 1700000000;

  TestRuntime rt;
  ScriptedPlane plane;
  std::shared_ptr<replay::ReplayStore> store = replay::ReplayStore::create();
  replay::ReplayKey key;
  route_road::Admitted a;

  RoadAnswer(const route_road::Surface& surface, replay::ReplayKey replay_key) : key(std::move(replay_key)) {
    const auto now = std::chrono::steady_clock::now();
    a.state.bridge = plane.start();
    a.surface = &surface;
    a.created = kCreated;
    a.deadline = now + std::chrono::seconds(20);
    a.guard.emplace(a.state.bridge, std::make_shared<settlement::ActiveCounter>(0), "r1", now);
    a.guard->rebind("a1");
  }

  // The request's memory account, within a process bound of `limit`
  // bytes (none: nothing is bounded).
  std::shared_ptr<server::http::RequestAccount> bounded(std::uint64_t limit) {
    auto account =
        std::make_shared<server::http::RequestAccount>(limit, std::make_shared<server::http::BodyBytes>());
    a.budget = std::make_unique<respond::RequestBudget>(account);
    return account;
  }

  std::optional<replay::OwnerLease> lease() {
    auto claim = store->claim(key);
    EXPECT_TRUE(claim && std::holds_alternative<replay::OwnerLease>(*claim));
    return std::move(std::get<replay::OwnerLease>(*claim));
  }
  // What a later request with the same key finds: the stored reply, or none
  // when the key is free again.
  std::optional<server::http::Response> replay() {
    auto claim = store->claim(key);
    EXPECT_TRUE(claim);
    if (auto* done = std::get_if<replay::SharedResponse>(&*claim)) return read_whole(respond::cached_response(*done));
    return std::nullopt;
  }
  // The one settlement sent, as JSON.
  boost::json::object settled() {
    auto calls = plane.calls_of("settle");
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    return boost::json::parse(calls.front().argument).as_object();
  }

  // A collected output of the committed attempt at depth 0.
  server::http::Response collected(admission::Admission admission, std::vector<events::Event> events, bool stream,
                                   const route_road::Encoders& encoders,
                                   std::optional<replay::OwnerLease> held = std::nullopt) {
    a.admission = std::move(admission);
    a.lease.reset();
    if (held) a.lease.emplace(std::move(*held));
    return read_whole(rt.run([&]() -> boost::asio::awaitable<server::http::Response> {
      route_road::Collected output{std::move(events), std::nullopt, {}, {}};
      route_road::AnswerRoom room(a);
      co_return co_await route_road::settled_answer(a, std::move(output), stream, encoders, room);
    }));
  }
  // The ladder decided this attempt and left its account for the route to
  // settle.
  server::http::Response settled(admission::Admission admission, waterfall::SettledAttempt attempt,
                                 const route_road::Encoders& encoders,
                                 std::optional<replay::OwnerLease> held = std::nullopt) {
    a.admission = std::move(admission);
    a.lease.reset();
    if (held) a.lease.emplace(std::move(*held));
    return read_whole(rt.run([&]() -> boost::asio::awaitable<server::http::Response> {
      co_return co_await route_road::settled_answer(a, std::move(attempt), encoders);
    }));
  }
};

}  // namespace testing_support
