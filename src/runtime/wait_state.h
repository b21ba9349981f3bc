#pragma once
// Pending waits that any thread may complete and that the waiting coroutine
// may cancel. The building block of the run-time primitives (semaphore,
// event, one-shot, body channel); nothing outside src/runtime and the HTTP
// layer includes it.
//
// A primitive keeps its state under one mutex, decides under it whether a
// wait can complete at once, and otherwise queues the waiter in a WaitQueue
// guarded by the same mutex. Waiters are completed on their own executor,
// never inline, so a thread that wakes one (a bridge thread, a producer)
// never runs the waiter's code.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/liveness.h"

namespace runtime::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitNode {
  // Emplaced, never assigned: assigning one any_completion_handler to
  // another wraps it instead of moving it (Boost 1.81).
  std::optional<WaitHandler> handler;
  // The waiting coroutine's executor, where the handler is completed, and
  // the token of the run time it belongs to (none for a bare context).
  boost::asio::any_io_executor executor;
  std::shared_ptr<Liveness> alive;
  bool queued = false;
  std::list<std::shared_ptr<WaitNode>>::iterator position;
};
using WaitNodePtr = std::shared_ptr<WaitNode>;

// Runs the node's handler with `ec` on the node's executor.
void complete(WaitNode& node, boost::system::error_code ec);

class WaitQueue {
 public:
  explicit WaitQueue(std::mutex& mutex);
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Starts a wait on `self` (usually an aliasing pointer into the owner's
  // shared state). `ready` runs under the mutex: when it returns true the
  // wait completes at once (success); otherwise the waiter is queued until
  // a waker takes it or its cancellation slot fires (operation_aborted).
  template <class Ready, class Token>
  static auto async_wait(std::shared_ptr<WaitQueue> self, Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = std::move(self), ready = std::move(ready)](auto handler) mutable {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto node = std::make_shared<WaitNode>();
          node->executor = boost::asio::get_associated_executor(handler);
          node->alive = liveness_of(boost::asio::query(node->executor, boost::asio::execution::context));
          // Wrapping claims the slot for the wrapper; the assignment below
          // takes it back, so the wrapper's own claim is never used.
          node->handler.emplace(std::move(handler));
          std::unique_lock<std::mutex> lock(*self->mutex_);
          if (ready()) {
            lock.unlock();
            complete(*node, {});
            return;
          }
          if (!self->registered_.load(std::memory_order_acquire)) {
            // Registered for teardown on its first real wait only: most
            // queues (a request's events) never hold a waiter.
            lock.unlock();
            self->register_once();
            lock.lock();
            if (ready()) {
              lock.unlock();
              complete(*node, {});
              return;
            }
          }
          // The slot is armed before the node becomes visible to wakers.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<WaitQueue>(self),
                         n = std::weak_ptr<WaitNode>(node)](boost::asio::cancellation_type) {
              auto queue = weak.lock();
              auto target = n.lock();
              if (queue && target) queue->cancel(target);
            });
          }
          self->enqueue_locked(node);
        },
        token);
  }

  // Under the mutex: takes the oldest waiter out of the queue, or nullptr.
  WaitNodePtr pop_locked();
  // Under the mutex: takes every waiter out of the queue.
  std::vector<WaitNodePtr> pop_all_locked();
  bool has_waiters_locked() const { return !waiters_.empty(); }

  // Drops, without running them, the waiters whose executor belongs to
  // `context`: the run time calls this when it is torn down, before its
  // context is destroyed, so that coroutines suspended here are destroyed
  // while their context still exists.
  static void drop_waiters_of(boost::asio::execution_context& context);

 private:
  void enqueue_locked(const WaitNodePtr& node);
  void cancel(const WaitNodePtr& node);
  void register_once();

  std::mutex* mutex_;
  std::list<WaitNodePtr> waiters_;
  std::atomic<bool> registered_{false};
  std::list<WaitQueue*>::iterator registration_;
};

// A mutex with one queue, for primitives with a single kind of waiter.
struct WaitState {
  std::mutex mutex;
  WaitQueue queue{mutex};
};

template <class Ready, class Token>
auto async_wait(const std::shared_ptr<WaitState>& state, Ready ready, Token&& token) {
  return WaitQueue::async_wait(std::shared_ptr<WaitQueue>(state, &state->queue), std::move(ready),
                               std::forward<Token>(token));
}

// Waits on `state` until `ready` holds (run under its mutex, as
// `async_wait` runs it): true; false, without an exception, when the
// awaiting coroutine is cancelled, also when its race was decided before
// the wait began (Asio would throw at the wait). The state lives as long
// as the wait.
template <class Ready>
boost::asio::awaitable<bool> wait_ready(std::shared_ptr<WaitState> state, Ready ready) {
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return false;
  auto [ec] = co_await async_wait(state, std::move(ready), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// Completes each taken waiter with success (outside any lock).
inline void wake(std::vector<WaitNodePtr> nodes) {
  for (auto& n : nodes) complete(*n, {});
}
inline void wake(WaitNodePtr node) {
  if (node) complete(*node, {});
}

}  // namespace runtime::detail
