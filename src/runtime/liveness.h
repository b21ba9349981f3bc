#pragma once
// Whether a run time's contexts still exist, for whatever may outlive them
// (a capture verdict's wake-up on the delivery worker, a waiter woken from a
// foreign thread, an engine let go). Such code holds this token, never the
// context alone: it posts only through `run_if_alive`, and the run time ends
// the token, under the same lock, before it destroys its contexts (dropping
// their tasks once more after).

#include <memory>
#include <mutex>
#include <utility>

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace runtime {

class Liveness {
 public:
  // Runs `fn` while the contexts are known to exist (the run time waits for
  // it before it goes on); false, without running it, once they may not.
  template <class F>
  bool run_if_alive(F&& fn) {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    std::forward<F>(fn)();
    return true;
  }

  // From now on nothing runs; waits for what is running.
  void end() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  std::mutex mutex_;
  bool alive_ = true;
};

// The token of the run time `context` belongs to; null for any other
// context (a test's bare io_context, whose owner keeps it alive).
std::shared_ptr<Liveness> liveness_of(boost::asio::execution_context& context);

}  // namespace runtime
