#include "runtime/runtime.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <system_error>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "runtime/semaphore.h"
#include "runtime/wait_state.h"

namespace runtime {

namespace {

// Threads for blocking waits (name lookups), which take no processor time.
constexpr std::size_t kWaitingThreads = 4;
// How much nicer than the loops job threads are, and long jobs' threads
// nicer still: counted from the niceness the process was started with, so
// that a host started under `nice` still has its jobs yield to its loops
// (up to the system's ceiling of 19). Guardrail scans run at the loops'
// priority (see `BlockingPools`).
constexpr int kJobNicenessStep = 10;
constexpr int kLongJobNicenessStep = 15;
constexpr int kNicenessCeiling = 19;
// Threads kept, per allowed processor, for guardrail scans that have left
// their share of the scans' pool (see `run_scan`).
constexpr std::size_t kLeftScansPerProcessor = 4;
// Threads, per allowed processor, on which short scans that have left their
// share wait for one of those (see `run_scan`): they wait without a
// processor, each some kilobytes of stack.
constexpr std::size_t kWaitingScansPerProcessor = 16;
// Shares of the scans' pool per allowed processor: one for any scan, one
// for short subjects only (see `run_scan`).
constexpr std::size_t kScanSharesPerProcessor = 2;
// How often the teardown drops the tasks of every context: each round
// drops what dropping the last one posted, and no chain of such posts here
// is longer than two.
constexpr unsigned kShutdownRounds = 4;

thread_local Loop* t_current = nullptr;

// A run time's blocking threads, in four pools. Jobs that keep a processor
// busy (encoding, parsing) get one thread per processor the process may run
// on: more at once would only take turns with each other and with the loops.
// Long jobs, whose time a client's bytes decide (measuring an upload), get
// as many threads of their own, so that a queue of them never holds up the
// short jobs of other requests. Guardrail scans get threads of their own
// too, as many shares as there are processors, as many again for scans of
// short subjects, and a few threads more per processor, for scans that
// leave their share once they find themselves past what they were expected
// to cost. Waits (a name lookup) get threads
// of their own, so that a lookup never queues behind jobs, nor a job behind
// slow lookups.
//
// Job threads run at a lower priority than the loops, and long jobs' below
// the other jobs': a loop woken by a request takes the processor from a job
// at once, and a short job most of it from a long one, so that requests
// keep being answered while every processor is busy with long jobs. A
// thread that cannot be lowered keeps its priority. Guardrail scans run at
// the loops' priority: a check's timeout is on the clock, and a scan of a
// few milliseconds at a long job's priority beside other busy processes got
// a thirtieth of a processor or less and missed it. Each scan is bounded by
// its allowance of processor time and its check's timeout; a scan past its
// estimate (crafted text) is not lowered either, since at a long job's
// priority beside busy processes it ran seconds past its timeout, holding
// its share from the scans queued behind it.
std::shared_ptr<boost::asio::thread_pool> job_pool(int step, std::size_t threads) {
  auto pool = std::make_shared<boost::asio::thread_pool>(threads);
  // Each thread takes one of these and holds it until all have started, so
  // every thread lowers itself exactly once.
  auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(*pool, [started, step] {
      const auto self = static_cast<id_t>(::gettid());
      // A new thread starts with the niceness of the thread that made it.
      errno = 0;
      const int own = ::getpriority(PRIO_PROCESS, self);
      if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(own + step, kNicenessCeiling));
      started->arrive_and_wait();
    });
  }
  started->wait();
  return pool;
}

// The threads the scans' pool keeps for scans that have left their share,
// and the room in which short scans that found none free wait for one
// (see `run_scan`).
class KeptThreads {
 public:
  KeptThreads(std::size_t threads, std::size_t room) : free_(threads), room_(room) {}

  // One of the threads, when one is free now.
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // A place in the room, when it has one.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (waiting_ == room_) return false;
    ++waiting_;
    return true;
  }
  // One of the threads, waited for in the place `enter` gave.
  void take_waited() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --waiting_;
    --free_;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
  std::size_t waiting_ = 0;
  std::size_t room_;
};

struct BlockingPools {
  std::shared_ptr<boost::asio::thread_pool> jobs = job_pool(kJobNicenessStep, allowed_processors());
  std::shared_ptr<boost::asio::thread_pool> long_jobs = job_pool(kLongJobNicenessStep, allowed_processors());
  // A long job runs with one of these: never more jobs than the pool has threads.
  std::shared_ptr<Semaphore> long_job_shares = Semaphore::create(allowed_processors());
  // Made by the thread that builds the run time, as the loops are, the
  // scans' threads keep its priority.
  std::shared_ptr<boost::asio::thread_pool> scans = std::make_shared<boost::asio::thread_pool>(
      (kScanSharesPerProcessor + kLeftScansPerProcessor + kWaitingScansPerProcessor) * allowed_processors());
  // A scan runs with one of these (a short subject's with one of the short
  // ones), or once it has left it, with one of the kept threads, or waits
  // for one of those in their room: never more scans than the pool has
  // threads.
  std::shared_ptr<Semaphore> scan_shares = Semaphore::create(allowed_processors());
  std::shared_ptr<Semaphore> short_scan_shares =
      Semaphore::create((kScanSharesPerProcessor - 1) * allowed_processors());
  std::shared_ptr<KeptThreads> left_scans = std::make_shared<KeptThreads>(
      kLeftScansPerProcessor * allowed_processors(), kWaitingScansPerProcessor * allowed_processors());
  std::shared_ptr<boost::asio::thread_pool> waits = std::make_shared<boost::asio::thread_pool>(kWaitingThreads);

  void join() {
    jobs->join();
    long_jobs->join();
    scans->join();
    waits->join();
  }
};

// The blocking pools as seen from one io_context. A run time hands the same
// pools to each of its loops; a bare io_context (a test's) gets its own on
// first use. The pools are joined before any context goes away.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& ctx) : BlockingPool(ctx, BlockingPools{}) {}
  BlockingPool(boost::asio::execution_context& ctx, BlockingPools pools)
      : boost::asio::execution_context::service(ctx), pools_(std::move(pools)) {}

  boost::asio::thread_pool& jobs() { return *pools_.jobs; }
  boost::asio::thread_pool& long_jobs() { return *pools_.long_jobs; }
  Semaphore& long_job_shares() { return *pools_.long_job_shares; }
  boost::asio::thread_pool& scans() { return *pools_.scans; }
  Semaphore& scan_shares() { return *pools_.scan_shares; }
  Semaphore& short_scan_shares() { return *pools_.short_scan_shares; }
  const std::shared_ptr<KeptThreads>& left_scans() { return pools_.left_scans; }
  boost::asio::thread_pool& waits() { return *pools_.waits; }

  void shutdown() override { pools_.join(); }

 private:
  BlockingPools pools_;
};

// Marks a loop's context, so that components given only an executor can tell
// that it is run by one thread.
class LoopTag : public boost::asio::execution_context::service {
 public:
  using key_type = LoopTag;
  static inline boost::asio::execution_context::id id;
  explicit LoopTag(boost::asio::execution_context& ctx) : LoopTag(ctx, nullptr, nullptr) {}
  LoopTag(boost::asio::execution_context& ctx, Loop* loop, std::shared_ptr<Liveness> liveness)
      : boost::asio::execution_context::service(ctx), loop_(loop), liveness_(std::move(liveness)) {}
  Loop* loop() const { return loop_; }
  const std::shared_ptr<Liveness>& liveness() const { return liveness_; }
  void shutdown() override {}

 private:
  Loop* loop_;
  std::shared_ptr<Liveness> liveness_;
};

}  // namespace

namespace {

// Runs `work` on the pool `which` picks, then resumes the caller on its own
// executor.
boost::asio::awaitable<void> run_on(boost::asio::thread_pool& (BlockingPool::*which)(),
                                    std::function<void()> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::thread_pool& pool = (boost::asio::use_service<BlockingPool>(ctx).*which)();
  // The job itself is posted to the pool; only its completion comes back to
  // the caller's executor. (Awaiting a post to the pool and then calling the
  // job would resume on the caller's executor first, and run the job there.)
  auto initiate = [&pool](auto handler, std::function<void()> job) {
    // Keeps the caller's context from running out of work while the job runs.
    auto resume_on = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [job = std::move(job), handler = std::move(handler),
                             resume_on = std::move(resume_on)]() mutable {
      try {
        job();
      } catch (...) {
      }
      // The job's captures go here, on the pool, before the caller resumes.
      job = nullptr;
      auto to = resume_on.get_executor();
      boost::asio::post(to, std::move(handler));
      resume_on.reset();
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

}  // namespace

boost::asio::awaitable<void> run_blocking(std::function<void()> work) {
  co_await run_on(&BlockingPool::jobs, std::move(work));
}

boost::asio::awaitable<void> run_over(std::size_t bytes, std::function<void()> work) {
  if (bytes > kInlineWorkBytes) {
    co_await run_blocking(std::move(work));
    co_return;
  }
  try {
    work();
  } catch (...) {
  }
}

boost::asio::awaitable<void> run_long_job(std::function<void()> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  Permit share = co_await boost::asio::use_service<BlockingPool>(ctx).long_job_shares().acquire();
  co_await run_on(&BlockingPool::long_jobs, std::move(work));
}

boost::asio::awaitable<void> run_scan(std::size_t subject_bytes,
                                      std::function<void(const std::function<void()>& leave)> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  BlockingPool& pools = boost::asio::use_service<BlockingPool>(ctx);
  const bool short_scan = subject_bytes <= kShortScanBytes;
  Permit share = co_await (short_scan ? pools.short_scan_shares() : pools.scan_shares()).acquire();
  std::function<void()> job = [&work, &share, short_scan, kept = pools.left_scans()] {
    // The kept thread this scan runs on once it has left, given back when it ends.
    struct Left {
      KeptThreads* kept = nullptr;
      ~Left() {
        if (kept != nullptr) kept->give_back();
      }
    } left;
    // Once: the share passes to the oldest queued scan, and this one runs
    // on with a thread kept for left scans, while there is one. A short
    // scan that finds none free hands its share on all the same and waits
    // for one, without a processor, while the room for such waits has
    // space: the short scans' shares are the ones short honest answers
    // wait for, and crafted answers of a few kilobytes, each past its
    // estimate within its first milliseconds, held them for their whole
    // allowance once the kept threads were busy. (A long scan keeps its
    // share then: short answers never wait for it.)
    std::function<void()> leave = [&] {
      if (left.kept != nullptr || !share.held()) return;
      if (kept->try_take()) {
        left.kept = kept.get();
        share.release();
        return;
      }
      if (!short_scan || !kept->enter()) return;
      share.release();
      kept->take_waited();
      left.kept = kept.get();
    };
    work(leave);
  };
  co_await run_on(&BlockingPool::scans, std::move(job));
}

boost::asio::awaitable<void> wait_blocking(std::function<void()> wait) {
  co_await run_on(&BlockingPool::waits, std::move(wait));
}

boost::asio::any_io_executor blocking_executor(boost::asio::execution_context& context) {
  return boost::asio::use_service<BlockingPool>(context).waits().get_executor();
}

Loop* current_loop() { return t_current; }

Loop* loop_of(boost::asio::execution_context& context) {
  if (!boost::asio::has_service<LoopTag>(context)) return nullptr;
  return boost::asio::use_service<LoopTag>(context).loop();
}

std::shared_ptr<Liveness> liveness_of(boost::asio::execution_context& context) {
  // Asked on a loop about its own context (every wait a coroutine starts):
  // no look-up.
  if (t_current != nullptr && &t_current->context() == &context) return t_current->owner().liveness();
  if (!boost::asio::has_service<LoopTag>(context)) return nullptr;
  return boost::asio::use_service<LoopTag>(context).liveness();
}

std::size_t allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Each context is run by one thread (a concurrency hint of one), which lets
// Asio skip the work of waking other runners.
Loop::Loop(Runtime& owner, std::size_t index)
    : owner_(owner), index_(index), work_(context_.get_executor()) {}

// An idle loop sleeps in the kernel; a reply posted from another thread
// wakes it through the context's own wake-up descriptor. Polling for replies
// instead cost a processor per waiting loop, and on a busy machine took it
// from the threads doing the work.
void Loop::run() {
  t_current = this;
  context_.run();
  t_current = nullptr;
}

struct Runtime::Pool {
  BlockingPools blocking;
};

Runtime::Runtime() : pool_(std::make_unique<Pool>()) {}

common::Expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t threads) {
  if (threads == 0) threads = allowed_processors();
  std::unique_ptr<Runtime> rt(new Runtime());
  for (std::size_t i = 0; i < threads; ++i) {
    rt->loops_.push_back(std::unique_ptr<Loop>(new Loop(*rt, i)));
    Loop& loop = *rt->loops_.back();
    boost::asio::make_service<BlockingPool>(loop.context(), rt->pool_->blocking);
    boost::asio::make_service<LoopTag>(loop.context(), &loop, rt->liveness_);
  }
  for (auto& loop : rt->loops_) {
    try {
      loop->thread_ = std::thread([l = loop.get()] { l->run(); });
    } catch (const std::system_error& e) {
      std::string reason = e.code().message();
      rt->shutdown();
      return common::unexpected(std::move(reason));
    }
  }
  return rt;
}

Loop& Runtime::next_loop() {
  return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& loop : loops_) {
    loop->work_.reset();
    loop->context_.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread_.joinable()) loop->thread_.join();
  }
  // Blocking work still running may post back to any loop: it ends before
  // any context goes.
  pool_->blocking.join();
  // Coroutines suspended on the run time's own primitives are destroyed
  // now, while every context they may touch still exists; the rest go with
  // the contexts' queues.
  for (auto& loop : loops_) detail::WaitQueue::drop_waiters_of(loop->context_);
  // A task dropped with one loop's queues may post to another loop (an
  // engine let go posts its own deletion to its loop), even to one whose
  // queues were dropped already: every context drops its tasks, again while
  // dropping them posts more, before any context is destroyed. A task left
  // for the destruction would go with its context's services already gone
  // (an engine whose timer service was freed).
  auto drop_tasks = [this] {
    for (unsigned round = 0; round < kShutdownRounds; ++round) {
      for (auto& loop : loops_) loop->context_.shutdown();
    }
  };
  drop_tasks();
  // Threads outside the run time (capture delivery, the bridge) stop
  // posting to it from here on; what a post under way left is dropped too.
  liveness_->end();
  drop_tasks();
  for (auto& loop : loops_) loop->context_.destroy();
  loops_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace runtime
