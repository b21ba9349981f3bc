// The idempotency store: owners, joiners and replays of one key, conflicts,
// bounds, expiry, and leases that end without a result.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "net/net_support.h"
#include "replay/store/store.h"

namespace {

using replay::CachedResponse;
using replay::Claim;
using replay::Joiner;
using replay::OwnerLease;
using replay::ReplayKey;
using replay::ReplayStore;
using replay::SharedResponse;
using testing_support::TestRuntime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ReplayKey key(std::string body = "b1", std::optional<std::string> revision = std::nullopt) {
  return ReplayKey{"org", "id", "chat", "rev", "op", std::move(body), std::move(revision)};
}

CachedResponse response(std::string body) {
  return CachedResponse{"application/json", {{"x-request-id", "r1"}}, std::move(body), 200};
}

OwnerLease owner(const std::shared_ptr<ReplayStore>& store, const ReplayKey& k) {
  auto claim = store->claim(k);
  EXPECT_TRUE(claim && std::holds_alternative<OwnerLease>(*claim));
  return std::move(std::get<OwnerLease>(*claim));
}

TEST(ReplayKeyRecord, ObjectAndSevenElementArray) {
  auto object = replay::read_replay_key(boost::json::parse(
      R"({"organization_id":"org","identity_id":"id","surface":"chat","alias_revision_id":"rev",)"
      R"("caller_operation_sha256":"op","canonical_request_sha256":"b1","other":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, key());
  auto array = replay::read_replay_key(boost::json::parse(R"(["org","id","chat","rev","op","b1","g"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, key("b1", "g"));
  for (const char* bad : {R"(["org","id","chat","rev","op","b1"])", R"(["org","id","chat","rev","op","b1",null,1])",
                          R"({"organization_id":"org"})", R"(["org","id","chat","rev","op",1,null])", "null"}) {
    EXPECT_FALSE(replay::read_replay_key(boost::json::parse(bad))) << bad;
  }
}

TEST(ReplayStore, OwnerJoinerReplayShareOneResponse) {
  TestRuntime rt;
  auto store = ReplayStore::create();
  OwnerLease lease = owner(store, key());
  auto second = store->claim(key());
  ASSERT_TRUE(second && std::holds_alternative<Joiner>(*second));
  Joiner joiner = std::get<Joiner>(std::move(*second));
  auto waited = std::async(std::launch::async, [&] {
    return rt.run([&] { return joiner.result(); });
  });
  ASSERT_TRUE(lease.complete(response("{\"ok\":1}")));
  auto joined = waited.get();
  ASSERT_TRUE(joined);
  EXPECT_EQ(**joined, response("{\"ok\":1}"));
  auto third = store->claim(key());
  ASSERT_TRUE(third && std::holds_alternative<SharedResponse>(*third));
  EXPECT_EQ(std::get<SharedResponse>(*third), *joined);
  // Completing again through the same lease is refused.
  auto twice = lease.complete(response("{}"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), replay::lost_ownership_error());
  EXPECT_EQ(twice.error().message, "The keyed operation no longer belongs to this request.");
}

TEST(ReplayStore, ConflictsAndRevisions) {
  auto store = ReplayStore::create();
  OwnerLease lease = owner(store, key());
  auto conflict = store->claim(key("b2"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().status_code, 409);
  EXPECT_EQ(conflict.error().code, "idempotency_conflict");
  EXPECT_EQ(conflict.error().param, "Idempotency-Key");
  EXPECT_EQ(conflict.error().message, "The caller operation was reused with a different request body.");
  OwnerLease other = owner(store, key("b1", "g2"));  // another guardrail revision: a second owner
  ASSERT_TRUE(lease.complete(response("x")));
  EXPECT_FALSE(store->claim(key("b2")));  // still a conflict once completed
}

TEST(ReplayStore, AbandonedOwnersFailTheirJoiners) {
  TestRuntime rt;
  auto store = ReplayStore::create();
  {
    // A request gives its key up one way: the held lease is abandoned and
    // let go; giving up none does nothing.
    std::optional<OwnerLease> lease(owner(store, key()));
    Joiner joiner = std::get<Joiner>(std::move(*store->claim(key())));
    replay::give_up(lease);
    EXPECT_FALSE(lease);
    replay::give_up(lease);
    auto r = rt.run([&] { return joiner.result(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), replay::replay_unavailable_error());
    EXPECT_EQ(r.error().message, "The original keyed request ended before publishing a replayable result.");
  }
  // A dropped lease abandons at once, wherever it is dropped.
  Joiner orphan = [&] {
    OwnerLease dropped = owner(store, key());
    return std::get<Joiner>(std::move(*store->claim(key())));
  }();
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(rt.run([&] { return orphan.result(); }));

  OwnerLease slow = owner(store, key());

  // A late abandon by a former owner leaves the new owner's entry alone.
  const std::uint64_t old_token = slow.token();
  slow.abandon();
  OwnerLease fresh = owner(store, key());
  store->abandon_entry(key(), old_token);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(fresh.complete(response("y")));
}

// A joiner has no deadline of its own: it waits for its owner however slow,
// and only its own departure (its wait cancelled) ends it sooner.
TEST(ReplayStore, AJoinerWaitsForItsOwnerUntilItLeaves) {
  TestRuntime rt;
  auto store = ReplayStore::create();
  OwnerLease slow_owner = owner(store, key());
  Joiner waiting = std::get<Joiner>(std::move(*store->claim(key())));
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto departed = rt.run([&]() -> boost::asio::awaitable<bool> {
      boost::asio::steady_timer leave(co_await boost::asio::this_coro::executor, 20ms);
      auto first = co_await (waiting.result() || leave.async_wait(boost::asio::use_awaitable));
      co_return first.index() == 1;
    });
    EXPECT_TRUE(departed);
  }
  Joiner patient = std::get<Joiner>(std::move(*store->claim(key())));
  auto waited = std::async(std::launch::async, [&] { return rt.run([&] { return patient.result(); }); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "a joiner gave up before its owner";
  ASSERT_TRUE(slow_owner.complete(response("late")));
  auto late = waited.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(**late, response("late"));
}

TEST(ReplayStore, BoundsExpiryAndEviction) {
  Clock::time_point now = Clock::now();
  auto store = ReplayStore::create({.max_entries = 3, .max_completed_bytes = 40, .retention = 100s},
                                   [&] { return now; });
  auto k = [](int i) { return ReplayKey{"org", "id", "chat", "rev", "op" + std::to_string(i), "b", std::nullopt}; };
  std::vector<OwnerLease> leases;
  for (int i = 0; i < 3; ++i) leases.push_back(owner(store, k(i)));
  auto full = store->claim(k(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().status_code, 429);
  EXPECT_EQ(full.error().code, "gateway_overloaded");
  EXPECT_FALSE(full.error().param);

  // 16 + 2 + 2 stored bytes each: together exactly at the byte bound.
  ASSERT_TRUE(leases[0].complete(CachedResponse{"application/json", {{"a", "b"}}, "12", 200}));
  ASSERT_TRUE(leases[1].complete(CachedResponse{"application/json", {{"a", "b"}}, "12", 200}));
  EXPECT_EQ(store->completed_bytes(), 40u);
  EXPECT_EQ(store->size(), 3u);
  ASSERT_TRUE(store->claim(k(0)));  // a replay refreshes its use
  OwnerLease fourth = owner(store, k(3));  // room: the least recently used completed entry goes
  EXPECT_EQ(store->completed_bytes(), 20u);
  EXPECT_TRUE(std::holds_alternative<SharedResponse>(*store->claim(k(0))));

  // Too large to keep: the owner's joiners fail too.
  TestRuntime rt;
  Joiner joiner = std::get<Joiner>(std::move(*store->claim(k(2))));
  auto big = leases[2].complete(CachedResponse{"application/json", {}, std::string(25, 'x'), 200});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().status_code, 500);
  EXPECT_EQ(big.error().code, "idempotency_replay_unavailable");
  EXPECT_EQ(big.error().message, "The completed response exceeds the bounded replay cache.");
  EXPECT_FALSE(rt.run([&] { return joiner.result(); }));
}

// A response let go while a client still reads it is still in memory: it
// stays counted, and a response that does not fit beside it is not kept
// (its joiners fail, its key is free), until the last reader lets go.
TEST(ReplayStore, AResponseStillReadStaysCountedUntilItsLastReaderLetsGo) {
  TestRuntime rt;
  auto store = ReplayStore::create({.max_entries = 8, .max_completed_bytes = 40, .retention = 100s});
  auto k = [](int i) { return ReplayKey{"org", "id", "chat", "rev", "op" + std::to_string(i), "b", std::nullopt}; };
  const CachedResponse twenty{"application/json", {{"a", "b"}}, "12", 200};  // 16 + 2 + 2 stored bytes
  ASSERT_TRUE(owner(store, k(0)).complete(twenty));
  ASSERT_TRUE(owner(store, k(1)).complete(twenty));
  SharedResponse first_read = std::get<SharedResponse>(*store->claim(k(0)));
  SharedResponse second_read = std::get<SharedResponse>(*store->claim(k(1)));

  OwnerLease third = owner(store, k(2));
  Joiner joiner = std::get<Joiner>(std::move(*store->claim(k(2))));
  auto refused = third.complete(twenty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "idempotency_replay_unavailable");
  EXPECT_FALSE(rt.run([&] { return joiner.result(); }));
  // Both kept responses were let go to make room, and neither gave any.
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(store->completed_bytes(), 40u);
  EXPECT_EQ(*first_read, twenty);

  first_read.reset();
  EXPECT_EQ(store->completed_bytes(), 20u);
  ASSERT_TRUE(owner(store, k(2)).complete(twenty));
  EXPECT_EQ(store->completed_bytes(), 40u);
  second_read.reset();
  EXPECT_EQ(store->completed_bytes(), 20u);
  EXPECT_TRUE(std::holds_alternative<SharedResponse>(*store->claim(k(2))));
}

TEST(ReplayStore, ExpiryCountsFromCompletion) {
  Clock::time_point now = Clock::now();
  auto store = ReplayStore::create({.max_entries = 8, .max_completed_bytes = 1000, .retention = 100s},
                                   [&] { return now; });
  OwnerLease lease = owner(store, key());
  now += 50s;
  ASSERT_TRUE(lease.complete(response("z")));
  now += 99s;
  EXPECT_TRUE(std::holds_alternative<SharedResponse>(*store->claim(key())));
  now += 2s;
  EXPECT_TRUE(std::holds_alternative<OwnerLease>(*store->claim(key())));
}

TEST(ReplayStore, DefaultByteBoundIsInclusive) {
  auto store = ReplayStore::create();
  const std::string type = "application/json";
  OwnerLease fits = owner(store, key("a"));
  ASSERT_TRUE(fits.complete(CachedResponse{type, {}, std::string(67'108'864 - type.size(), 'x'), 200}));
  OwnerLease over = owner(store, ReplayKey{"org", "id", "chat", "rev", "op2", "b", std::nullopt});
  auto refused = over.complete(CachedResponse{type, {}, std::string(67'108'865 - type.size(), 'x'), 200});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "idempotency_replay_unavailable");
}

}  // namespace
