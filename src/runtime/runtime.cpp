#include "runtime/runtime.h"

#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "runtime/wait_state.h"

namespace runtime {

namespace {

// The blocking pool of one io_context, created on first use and joined when
// the io_context shuts its services down.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), pool_(kThreads) {}

  boost::asio::thread_pool& pool() { return pool_; }

  void shutdown() override { pool_.join(); }

 private:
  static constexpr std::size_t kThreads = 4;
  boost::asio::thread_pool pool_;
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

struct Runtime::Threads {
  explicit Threads(boost::asio::io_context& ctx) : guard(ctx.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;
};

common::Expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->threads_ = std::make_unique<Threads>(*rt->context_);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      rt->threads_->workers.emplace_back([ctx = rt->context_.get()] { ctx->run(); });
    }
  } catch (const std::system_error& e) {
    std::string reason = e.code().message();
    rt->shutdown();
    return common::unexpected(std::move(reason));
  }
  return rt;
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  threads_->guard.reset();
  context_->stop();
  for (auto& t : threads_->workers) t.join();
  threads_->workers.clear();
  // Coroutines suspended on the run time's own primitives are destroyed
  // now, while the context they belong to still exists; the rest go with the
  // context's queues.
  detail::WaitQueue::drop_waiters_of(*context_);
  context_.reset();
}

Runtime::Runtime() : context_(std::make_unique<boost::asio::io_context>()) {}

Runtime::~Runtime() { shutdown(); }

}  // namespace runtime
