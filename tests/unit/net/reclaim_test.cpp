// The reclaim loop releases memory when idle only after new requests, and
// at once, busy or not, as each step of the copies of bodies is let go, but
// no sooner after the last release than its pace allows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "memory/reclaim.h"
#include "net/net_support.h"
#include "runtime/bell.h"
#include "runtime/semaphore.h"
#include "server/http/limits.h"

namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::atomic<int> g_releases{0};
void count_release() { ++g_releases; }

memory::ReclaimState reclaim_state(const std::shared_ptr<server::http::BodyBytes>& bytes) {
  return memory::ReclaimState{runtime::Semaphore::create(2),
                              2,
                              std::make_shared<std::atomic<std::uint64_t>>(0),
                              std::make_shared<std::atomic<std::uint64_t>>(0),
                              std::shared_ptr<std::atomic<std::uint64_t>>(bytes, &bytes->held),
                              std::shared_ptr<std::atomic<std::uint64_t>>(bytes, &bytes->released),
                              std::shared_ptr<runtime::Bell>(bytes, &bytes->release_due)};
}

// Unpaced: each step given back releases at once.
constexpr memory::ReleasePace kUnpaced{std::chrono::milliseconds(0), 0, memory::kUnheldGrowthBytes};

// The releases once the loop has looked (every 5 ms, however late a loaded
// machine lets it), waiting up to 2 s for `want` and then 40 ms for one too
// many.
boost::asio::awaitable<int> after_looks(int want) {
  using testing_support::sleep_ms;
  for (int i = 0; i < 400 && g_releases.load() < want; ++i) co_await sleep_ms(5);
  co_await sleep_ms(40);
  co_return g_releases.load();
}

// The resident bytes the loop reads.
std::atomic<std::uint64_t> g_resident{0};
std::uint64_t fake_resident() { return g_resident.load(); }

TEST(Reclaim, ReleasesWhenIdleAfterNewRequestsAndAsEachStepIsGivenBack) {
  testing_support::TestRuntime rt;
  auto bytes = std::make_shared<server::http::BodyBytes>();
  memory::ReclaimState s = reclaim_state(bytes);
  g_releases = 0;
  auto script = [&]() -> boost::asio::awaitable<void> {
    std::vector<int> seen;
    seen.push_back(co_await after_looks(0));  // nothing served yet: 0
    s.served_count->fetch_add(1);
    seen.push_back(co_await after_looks(1));  // once, however long it stays idle: 1
    s.served_count->fetch_add(1);
    auto held = s.request_permits->try_acquire();
    seen.push_back(co_await after_looks(1));  // a request holds a permit: 1
    held->release();
    s.active_tasks->fetch_add(1);
    seen.push_back(co_await after_looks(1));  // a detached task runs: 1
    s.active_tasks->fetch_sub(1);
    seen.push_back(co_await after_looks(2));  // idle again after a new request: 2
    // Bodies of requests that began before the last release (refused by the
    // body budget, say): nothing while they are held, once when they are
    // given back, also when they came and went between two looks.
    s.body_bytes_held->fetch_add(1000);
    seen.push_back(co_await after_looks(2));  // a body is held: 2
    s.body_bytes_held->fetch_sub(1000);
    s.body_bytes_released->fetch_add(1000);
    seen.push_back(co_await after_looks(3));  // its memory is released: 3
    seen.push_back(co_await after_looks(3));  // once: 3
    s.body_bytes_released->fetch_add(500);
    seen.push_back(co_await after_looks(4));  // a body unseen at any look: 4
    // While a request runs (never idle), each step of copies given back
    // releases at once; steps given back together release once.
    constexpr std::uint64_t kStep = server::http::kReleaseStepBytes;
    auto running = s.request_permits->try_acquire();
    bytes->give_back(kStep - 1 - bytes->released.load());
    seen.push_back(co_await after_looks(4));  // a byte short of the step: 4
    bytes->give_back(1);
    seen.push_back(co_await after_looks(5));  // the step: 5
    bytes->give_back(kStep / 2);
    seen.push_back(co_await after_looks(5));  // half the next: 5
    bytes->give_back(kStep / 2);
    seen.push_back(co_await after_looks(6));  // the rest of it: 6
    bytes->give_back(3 * kStep);
    seen.push_back(co_await after_looks(7));  // three at once: 7
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7}));
  };
  rt.run([&]() -> boost::asio::awaitable<void> {
    co_await (memory::reclaim_loop(s, std::chrono::milliseconds(5), kUnpaced, &count_release, &fake_resident) ||
              script());
  });
}

// The times each release began and ended; each takes g_release_ms.
using Clock = std::chrono::steady_clock;
std::mutex g_times_lock;
std::vector<std::pair<Clock::time_point, Clock::time_point>> g_times;
std::atomic<int> g_release_ms{0};
void timed_release() {
  const Clock::time_point began = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(g_release_ms.load()));
  std::lock_guard<std::mutex> lock(g_times_lock);
  g_times.emplace_back(began, Clock::now());
}
std::size_t timed_releases() {
  std::lock_guard<std::mutex> lock(g_times_lock);
  return g_times.size();
}

// While busy, steps given back inside the gap after a release (several of
// them, and one given back while the release ran) make one release at its
// end, however many: the gap is the pace's least gap, or its multiple of
// the time the last release took when that is longer. The idle release
// waits for no gap.
TEST(Reclaim, BusyReleasesKeepTheirPaceAndRingsMeanwhileReleaseAtItsEnd) {
  struct Row {
    int least_gap_ms;
    unsigned per_release_time;
    int release_ms;
    int gap_ms;  // what the gap must at least be
  };
  for (const Row row : {Row{300, 0, 0, 300}, Row{0, 10, 40, 400}, Row{100, 10, 40, 400}}) {
    SCOPED_TRACE(row.gap_ms);
    testing_support::TestRuntime rt;
    auto bytes = std::make_shared<server::http::BodyBytes>();
    memory::ReclaimState s = reclaim_state(bytes);
    {
      std::lock_guard<std::mutex> lock(g_times_lock);
      g_times.clear();
    }
    g_release_ms = row.release_ms;
    using testing_support::sleep_ms;
    constexpr std::uint64_t kStep = server::http::kReleaseStepBytes;
    auto until = [](std::size_t want) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 1000 && timed_releases() < want; ++i) co_await sleep_ms(5);
    };
    auto script = [&]() -> boost::asio::awaitable<void> {
      auto running = s.request_permits->try_acquire();
      bytes->give_back(kStep);
      co_await until(1);
      bytes->give_back(kStep);
      bytes->give_back(kStep);
      co_await until(2);
      co_await sleep_ms(row.gap_ms + 100);
      EXPECT_EQ(timed_releases(), 2u);  // the rings inside the gap: one release
      // Steps given back while a release runs (those that take time) and
      // after it release after it, paced.
      bytes->give_back(kStep);
      for (int i = 0; i < 1000 && timed_releases() == 2; ++i) {
        co_await sleep_ms(1);
        bytes->give_back(kStep);
      }
      bytes->give_back(kStep);
      co_await until(4);
      co_await sleep_ms(row.gap_ms + 100);
      EXPECT_EQ(timed_releases(), 4u);
      running->release();
      // Idle after that: the look releases with no gap.
      s.served_count->fetch_add(1);
      co_await until(5);
    };
    rt.run([&]() -> boost::asio::awaitable<void> {
      co_await (memory::reclaim_loop(s, std::chrono::milliseconds(5),
                                     memory::ReleasePace{std::chrono::milliseconds(row.least_gap_ms),
                                                         row.per_release_time, memory::kUnheldGrowthBytes},
                                     &timed_release, &fake_resident) ||
                script());
    });
    std::lock_guard<std::mutex> lock(g_times_lock);
    ASSERT_EQ(g_times.size(), 5u);
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_GE(g_times[i].first - g_times[i - 1].second, std::chrono::milliseconds(row.gap_ms)) << i;
    }
  }
}

// Inside the gap, a step given back releases at once when the memory
// resident beside what the accounts hold has grown past the allowance since
// the last release; memory the accounts hold, or that stays level, waits.
TEST(Reclaim, BusyReleasesRunAtOnceWhenWhatIsNotHeldGrows) {
  testing_support::TestRuntime rt;
  auto bytes = std::make_shared<server::http::BodyBytes>();
  memory::ReclaimState s = reclaim_state(bytes);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kStep = server::http::kReleaseStepBytes;
  g_resident = 100 * kMiB;
  g_releases = 0;
  auto script = [&]() -> boost::asio::awaitable<void> {
    std::vector<int> seen;
    auto running = s.request_permits->try_acquire();
    bytes->give_back(kStep);
    seen.push_back(co_await after_looks(1));  // the first step: 1
    constexpr std::uint64_t kAllowance = memory::kUnheldGrowthBytes;
    g_resident = 100 * kMiB + kAllowance / 2;
    bytes->give_back(kStep);
    seen.push_back(co_await after_looks(2));  // grown less than the allowance: 1
    bytes->held += 100 * kMiB;
    g_resident = 200 * kMiB + kAllowance / 2;
    bytes->give_back(kStep);
    seen.push_back(co_await after_looks(2));  // grown by what the accounts hold: 1
    g_resident = 200 * kMiB + kAllowance + kMiB;
    bytes->give_back(kStep);
    seen.push_back(co_await after_looks(2));  // past the allowance: at once, 2
    bytes->give_back(kStep);
    seen.push_back(co_await after_looks(3));  // level since: 2
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 2, 2}));
  };
  rt.run([&]() -> boost::asio::awaitable<void> {
    co_await (memory::reclaim_loop(s, std::chrono::milliseconds(5),
                                   memory::ReleasePace{std::chrono::seconds(30), 0, memory::kUnheldGrowthBytes},
                                   &count_release, &fake_resident) ||
              script());
  });
}

}  // namespace
