#include "runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "runtime/wait_state.h"

namespace runtime {

namespace {

constexpr std::size_t kBlockingThreads = 4;

thread_local Loop* t_current = nullptr;

// The blocking pool as seen from one io_context. A run time hands the same
// pool to each of its loops; a bare io_context (a test's) gets one of its own
// on first use. The pool is joined before any context goes away.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& ctx)
      : BlockingPool(ctx, std::make_shared<boost::asio::thread_pool>(kBlockingThreads)) {}
  BlockingPool(boost::asio::execution_context& ctx,
               std::shared_ptr<boost::asio::thread_pool> pool)
      : boost::asio::execution_context::service(ctx), pool_(std::move(pool)) {}

  boost::asio::thread_pool& pool() { return *pool_; }

  void shutdown() override { pool_->join(); }

 private:
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

// Marks a loop's context, so that components given only an executor can tell
// that it is run by one thread.
class LoopTag : public boost::asio::execution_context::service {
 public:
  using key_type = LoopTag;
  static inline boost::asio::execution_context::id id;
  explicit LoopTag(boost::asio::execution_context& ctx) : LoopTag(ctx, nullptr) {}
  LoopTag(boost::asio::execution_context& ctx, Loop* loop)
      : boost::asio::execution_context::service(ctx), loop_(loop) {}
  Loop* loop() const { return loop_; }
  void shutdown() override {}

 private:
  Loop* loop_;
};

}  // namespace

boost::asio::awaitable<void> run_blocking(std::function<void()> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  BlockingPool& pool = boost::asio::use_service<BlockingPool>(ctx);
  // Run on the pool, then come back to the caller's executor.
  co_await boost::asio::post(pool.pool(), boost::asio::use_awaitable);
  try {
    work();
  } catch (...) {
  }
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

boost::asio::any_io_executor blocking_executor(boost::asio::execution_context& context) {
  return boost::asio::use_service<BlockingPool>(context).pool().get_executor();
}

Loop* current_loop() { return t_current; }

Loop* loop_of(boost::asio::execution_context& context) {
  if (!boost::asio::has_service<LoopTag>(context)) return nullptr;
  return boost::asio::use_service<LoopTag>(context).loop();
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
  std::shared_ptr<boost::asio::thread_pool> blocking =
      std::make_shared<boost::asio::thread_pool>(kBlockingThreads);
};

Runtime::Runtime() : pool_(std::make_unique<Pool>()) {}

common::Expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t threads) {
  if (threads == 0) threads = allowed_processors();
  std::unique_ptr<Runtime> rt(new Runtime());
  for (std::size_t i = 0; i < threads; ++i) {
    rt->loops_.push_back(std::unique_ptr<Loop>(new Loop(*rt, i)));
    Loop& loop = *rt->loops_.back();
    boost::asio::make_service<BlockingPool>(loop.context(), rt->pool_->blocking);
    boost::asio::make_service<LoopTag>(loop.context(), &loop);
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
  pool_->blocking->join();
  // Coroutines suspended on the run time's own primitives are destroyed
  // now, while every context they may touch still exists; the rest go with
  // the contexts' queues.
  for (auto& loop : loops_) detail::WaitQueue::drop_waiters_of(loop->context_);
  // A task dropped with one loop's queues may post to another loop: every
  // context drops its tasks before any context is destroyed.
  for (auto& loop : loops_) loop->context_.shutdown();
  for (auto& loop : loops_) loop->context_.destroy();
  loops_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace runtime
