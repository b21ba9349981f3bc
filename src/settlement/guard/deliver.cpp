#include "settlement/guard/deliver.h"

#include <array>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "metrics/metrics.h"
#include "runtime/runtime.h"

namespace settlement {

namespace {

using Stage = DeliveryState::Stage;

constexpr std::array<std::chrono::milliseconds, 4> kDelays = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(500),
    std::chrono::milliseconds(2000)};

// Per bridge, that is per run: a gateway's shutdown waits only for its own.
// A run's entry stays while it owes or counted answers, and until
// `deliver_left_over` once its answers were closed.
struct RunEntry {
  std::uint64_t owed = 0;
  std::uint64_t answers = 0;
  bool closed = false;
};
std::mutex g_owed_mutex;
std::map<const bridge::Bridge*, RunEntry> g_runs;

RunAccounts reading(const RunEntry& entry) { return RunAccounts{entry.owed, entry.answers}; }

struct LeftOver {
  std::shared_ptr<bridge::Bridge> bridge;
  const char* method;
  std::string argument;
  std::size_t made;  // tries already made: the left-over delivery goes on from there
};

std::mutex g_left_over_mutex;
std::vector<LeftOver> g_left_over;

boost::json::value member_or_null(const boost::json::value& argument, std::string_view key) {
  const boost::json::object* o = argument.if_object();
  const boost::json::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  return v != nullptr ? *v : boost::json::value(nullptr);
}

void log_give_up(const char* method, const std::string& argument) {
  boost::json::error_code ec;
  boost::json::value read = boost::json::parse(argument, ec);
  if (ec) read = nullptr;
  boost::json::object line;
  line["event"] = "settlement_give_up";
  line["method"] = method;
  line["request_id"] = member_or_null(read, "request_id");
  line["attempt_id"] = member_or_null(read, "attempt_id");
  line["outcome"] = member_or_null(read, "outcome");
  diag::emit(line);
}

void leave_over(std::shared_ptr<bridge::Bridge> bridge, const char* method, std::string argument,
                std::size_t made = 0) {
  std::lock_guard<std::mutex> lock(g_left_over_mutex);
  g_left_over.push_back(LeftOver{std::move(bridge), method, std::move(argument), made});
}

// A call still owed by a task that the run time's teardown drops: left over
// for `deliver_left_over`, unless a try of it holds a bridge permit (queued
// jobs still run at shutdown; a try the host then refuses is left over by
// its reply) or the task has ended. A try still waiting for its permit is
// taken back from the bridge and left over too.
struct Owing {
  std::shared_ptr<bridge::Bridge> bridge;
  const char* method;
  std::string argument;
  bool owed = true;
  std::size_t made = 0;
  Owing(std::shared_ptr<bridge::Bridge> b, const char* m, std::string a)
      : bridge(std::move(b)), method(m), argument(std::move(a)) {}
  Owing(const Owing&) = delete;
  Owing& operator=(const Owing&) = delete;
  ~Owing() {
    if (owed) leave_over(std::move(bridge), method, std::move(argument), made);
  }
};

// The tries of one call from the `made`th on: true when the control plane
// took it. Each try sends what `state` (when given) was told to carry
// instead by then; `carried` says whether the last one sent that.
boost::asio::awaitable<bool> tries(std::shared_ptr<bridge::Bridge> bridge, const char* method, std::string argument,
                                   DeliveryState* state = nullptr, bool* carried = nullptr, std::size_t made = 0) {
  Owing call(std::move(bridge), method, std::move(argument));
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t next = made; next < kDelays.size(); ++next) {
    call.made = next;
    const std::chrono::milliseconds delay = kDelays[next];
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
      metrics::METRICS.settlement_retries.fetch_add(1, std::memory_order_relaxed);
    }
    if (state != nullptr) {
      if (std::optional<std::string> instead = state->take_carried()) {
        call.argument = std::move(*instead);
        if (carried != nullptr) *carried = true;
      }
    }
    call.owed = false;
    // A try the host refuses after the run time went (the teardown dropped
    // this task while the try was with the host) goes on as a left-over
    // delivery from the next try: a stop never ends an account on a refusal
    // nobody heard.
    auto refused_unheard = [weak = std::weak_ptr<bridge::Bridge>(call.bridge), method, argument = call.argument,
                            made = next + 1](const bridge::CallResult& unheard) {
      if (unheard) return;
      if (std::shared_ptr<bridge::Bridge> still = weak.lock()) leave_over(std::move(still), method, argument, made);
    };
    bridge::CallResult reply =
        co_await call.bridge->call_owed(method, call.argument, refused_unheard, [&call] { call.owed = true; });
    if (reply) co_return true;
    call.owed = true;
  }
  call.made = kDelays.size();
  call.owed = false;
  metrics::METRICS.settlement_give_ups.fetch_add(1, std::memory_order_relaxed);
  log_give_up(method, call.argument);
  co_return false;
}

boost::asio::awaitable<void> run_delivery(std::shared_ptr<bridge::Bridge> bridge,
                                          [[maybe_unused]] metrics::ActiveTask active,
                                          [[maybe_unused]] AccountOwed owed, const char* method, std::string argument,
                                          std::shared_ptr<DeliveryState> state, std::unique_ptr<Follower> follower) {
  bool carried = false;
  const bool delivered = co_await tries(std::move(bridge), method, std::move(argument), state.get(), &carried);
  if (follower) follower->ended(delivered);
  state->end(delivered, carried);
}

boost::asio::awaitable<void> run_after(std::shared_ptr<DeliveryState> first, std::shared_ptr<bridge::Bridge> bridge,
                                       [[maybe_unused]] metrics::ActiveTask active,
                                       [[maybe_unused]] AccountOwed owed, std::string settle_argument,
                                       std::string abandon_argument) {
  Stage stage = Stage::in_flight;
  {
    // Dropped before `first` ended, the request is abandoned: never a
    // second settlement beside a call that may still be taken.
    Owing owing(bridge, "abandon", abandon_argument);
    stage = co_await first->ended();
    owing.owed = false;
  }
  if (stage == Stage::delivered) {
    co_await tries(std::move(bridge), "abandon", std::move(abandon_argument));
  } else {
    co_await tries(std::move(bridge), "settle", std::move(settle_argument));
  }
}

}  // namespace

void DeliveryState::end(bool delivered, bool carried) {
  std::unique_ptr<Tally> tally;
  {
    std::lock_guard<std::mutex> lock(carried_mutex_);
    ended_ = true;
    tally = std::move(tally_);
  }
  if (tally) tally->ended(carried);
  stage_.store(delivered ? Stage::delivered : Stage::gave_up, std::memory_order_release);
  done_.set();
}

boost::asio::awaitable<Stage> DeliveryState::ended() {
  const bool set = co_await done_.wait();
  co_return set ? stage() : Stage::in_flight;
}

void DeliveryState::carry_instead(std::string argument, std::unique_ptr<Tally> tally) {
  {
    std::lock_guard<std::mutex> lock(carried_mutex_);
    if (!ended_) {
      carried_ = std::move(argument);
      tally_ = std::move(tally);
      return;
    }
  }
  if (tally) tally->ended(false);
}

std::optional<std::string> DeliveryState::take_carried() {
  std::lock_guard<std::mutex> lock(carried_mutex_);
  return std::exchange(carried_, std::nullopt);
}

AccountOwed::AccountOwed(const bridge::Bridge* bridge) : bridge_(bridge) {
  std::lock_guard<std::mutex> lock(g_owed_mutex);
  ++g_runs[bridge_].owed;
}

std::optional<AccountOwed> AccountOwed::for_answer(const bridge::Bridge* bridge) {
  std::lock_guard<std::mutex> lock(g_owed_mutex);
  RunEntry& entry = g_runs[bridge];
  if (entry.closed) return std::nullopt;
  ++entry.owed;
  ++entry.answers;
  return AccountOwed(bridge, Counted{});
}

AccountOwed::AccountOwed(AccountOwed&& other) noexcept : bridge_(std::exchange(other.bridge_, nullptr)) {}

AccountOwed::~AccountOwed() {
  if (bridge_ == nullptr) return;
  std::lock_guard<std::mutex> lock(g_owed_mutex);
  auto it = g_runs.find(bridge_);
  RunEntry& entry = it->second;
  if (--entry.owed == 0 && entry.answers == 0 && !entry.closed) g_runs.erase(it);
}

std::shared_ptr<DeliveryState> start_delivery(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<bridge::Bridge> bridge,
                                              std::shared_ptr<ActiveCounter> active, const char* method,
                                              std::string argument, std::unique_ptr<Follower> follower) {
  AccountOwed owed(bridge.get());
  return start_delivery(executor, std::move(bridge), std::move(active), method, std::move(argument),
                        std::move(follower), std::move(owed));
}

std::shared_ptr<DeliveryState> start_delivery(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<bridge::Bridge> bridge,
                                              std::shared_ptr<ActiveCounter> active, const char* method,
                                              std::string argument, std::unique_ptr<Follower> follower,
                                              AccountOwed owed) {
  auto state = std::make_shared<DeliveryState>();
  metrics::ActiveTask counted(std::move(active));
  boost::asio::co_spawn(executor,
                        run_delivery(std::move(bridge), std::move(counted), std::move(owed), method,
                                     std::move(argument), state, std::move(follower)),
                        boost::asio::detached);
  return state;
}

boost::asio::awaitable<Stage> wait_for_end(std::shared_ptr<DeliveryState> delivery) {
  if (delivery->stage() != Stage::in_flight) co_return delivery->stage();
  co_return co_await delivery->ended();
}

boost::asio::awaitable<bool> deliver(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                                     const char* method, std::string argument) {
  std::shared_ptr<DeliveryState> state = start_delivery(co_await boost::asio::this_coro::executor,
                                                        std::move(bridge), std::move(active), method,
                                                        std::move(argument), nullptr);
  co_return co_await wait_for_end(std::move(state)) == Stage::delivered;
}

std::optional<boost::asio::any_io_executor> current_loop(
    const std::optional<boost::asio::any_io_executor>& remembered) {
  runtime::Loop* here = runtime::current_loop();
  if (!remembered || here == nullptr || here->context().stopped()) return std::nullopt;
  auto& context =
      boost::asio::query(*remembered, boost::asio::execution::context_as<boost::asio::execution_context&>);
  if (runtime::loop_of(context) != here) return std::nullopt;
  return remembered;
}

void deliver_detached(const std::optional<boost::asio::any_io_executor>& loop,
                      std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                      const char* method, std::string argument) {
  if (!bridge) return;
  if (std::optional<boost::asio::any_io_executor> running = current_loop(loop)) {
    (void)start_delivery(*running, std::move(bridge), std::move(active), method, std::move(argument), nullptr);
    return;
  }
  leave_over(std::move(bridge), method, std::move(argument));
}

void deliver_after(const std::optional<boost::asio::any_io_executor>& loop, std::shared_ptr<DeliveryState> first,
                   std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                   std::string settle_argument, std::string abandon_argument) {
  if (!bridge) return;
  if (first->stage() != Stage::in_flight) {
    const bool taken = first->stage() == Stage::delivered;
    deliver_detached(loop, std::move(bridge), std::move(active), taken ? "abandon" : "settle",
                     taken ? std::move(abandon_argument) : std::move(settle_argument));
    return;
  }
  if (std::optional<boost::asio::any_io_executor> running = current_loop(loop)) {
    metrics::ActiveTask counted(std::move(active));
    AccountOwed owed(bridge.get());
    boost::asio::co_spawn(*running,
                          run_after(std::move(first), std::move(bridge), std::move(counted), std::move(owed),
                                    std::move(settle_argument), std::move(abandon_argument)),
                          boost::asio::detached);
    return;
  }
  leave_over(std::move(bridge), "abandon", std::move(abandon_argument));
}

std::uint64_t deliveries_owed(const bridge::Bridge* bridge) { return run_accounts(bridge).owed; }

RunAccounts run_accounts(const bridge::Bridge* bridge) {
  std::lock_guard<std::mutex> lock(g_owed_mutex);
  auto it = g_runs.find(bridge);
  return it != g_runs.end() ? reading(it->second) : RunAccounts{};
}

RunAccounts close_answers(const bridge::Bridge* bridge) {
  std::lock_guard<std::mutex> lock(g_owed_mutex);
  RunEntry& entry = g_runs[bridge];
  entry.closed = true;
  return reading(entry);
}

void deliver_left_over(const std::shared_ptr<bridge::Bridge>& bridge) {
  for (;;) {
    std::vector<LeftOver> mine;
    {
      std::lock_guard<std::mutex> lock(g_left_over_mutex);
      for (auto it = g_left_over.begin(); it != g_left_over.end();) {
        if (it->bridge == bridge) {
          mine.push_back(std::move(*it));
          it = g_left_over.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A call the host still answers after the run time went closes what
    // its reply opened from the bridge's thread: its account is left over
    // here once it comes.
    if (mine.empty()) {
      if (bridge->wait_unheard()) continue;
      break;
    }
    // An attempt's settle ends before any abandon starts: the abandon is its
    // request's final account and must not overtake it on another bridge
    // thread.
    for (bool abandons : {false, true}) {
      boost::asio::io_context io;
      for (LeftOver& call : mine) {
        if ((std::string_view(call.method) == "abandon") != abandons) continue;
        boost::asio::co_spawn(
            io,
            [](LeftOver call) -> boost::asio::awaitable<void> {
              (void)co_await tries(std::move(call.bridge), call.method, std::move(call.argument), nullptr, nullptr,
                                   call.made);
            }(std::move(call)),
            boost::asio::detached);
      }
      io.run();
    }
  }
  // The run is over: a later one through a bridge at the same address
  // starts afresh.
  std::lock_guard<std::mutex> lock(g_owed_mutex);
  auto it = g_runs.find(bridge.get());
  if (it == g_runs.end()) return;
  if (it->second.owed == 0) {
    g_runs.erase(it);
  } else {
    it->second = RunEntry{it->second.owed, 0, false};
  }
}

}  // namespace settlement
