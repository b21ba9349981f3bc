#pragma once
// The asynchronous run time of one `serve` call: one event loop (an
// io_context run by one thread) per processor the process may run on, plus
// the blocking pools that all loops share (runtime/blocking.h). A client connection and all of its
// work stay on one loop, so nothing on the request path needs a strand or
// changes threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/expected.h"
#include "runtime/liveness.h"

namespace runtime {

class Runtime;

// One event loop of a run time.
class Loop {
 public:
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
  std::size_t index() const { return index_; }
  Runtime& owner() { return owner_; }

  // Runs `f` on this loop's thread later; callable from any thread.
  template <class F>
  void post(F&& f) {
    boost::asio::post(context_, std::forward<F>(f));
  }

 private:
  friend class Runtime;
  Loop(Runtime& owner, std::size_t index);
  void run();

  Runtime& owner_;
  std::size_t index_;
  // The context's two-step teardown, which a run time of several loops needs.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::destroy;
    using boost::asio::io_context::shutdown;
  };

  Context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class Runtime {
 public:
  // Starts `threads` loops (0: one per processor the affinity mask allows).
  // Fails with the system's reason when a loop thread cannot be started.
  static common::Expected<std::unique_ptr<Runtime>, std::string> build(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const { return loops_.size(); }
  Loop& loop(std::size_t i) { return *loops_[i]; }
  // The first loop, where `serve` runs its start-up and shutdown.
  boost::asio::io_context& context() { return loops_.front()->context(); }
  // Hands out loops in turn (new connections are spread this way).
  Loop& next_loop();
  const std::shared_ptr<Liveness>& liveness() const { return liveness_; }

  // Stops every loop, drops every task still alive and joins every thread
  // (the blocking pools included). Called once; the destructor calls it too.
  void shutdown();

 private:
  Runtime();
  struct Pool;
  std::unique_ptr<Pool> pool_;
  // Shared with every loop's context; ended before they are destroyed.
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
  bool shut_down_ = false;
};

// The loop whose thread is calling; null on any other thread (a bridge or
// blocking-pool thread, or the thread tearing a run time down). Code that
// must not spawn onto a stopped run time (a guard dropped at teardown) asks
// this first.
Loop* current_loop();

// The loop that runs `context`, when it is one of a run time's loops (run by
// exactly one thread); null for any other context.
Loop* loop_of(boost::asio::execution_context& context);

// How many processors the calling thread may run on (its affinity mask); at
// least one.
std::size_t allowed_processors();

}  // namespace runtime

