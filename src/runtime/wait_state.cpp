#include "runtime/wait_state.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace runtime::detail {

namespace {

// Every live WaitQueue, so that a run time being torn down can drop the
// waiters that belong to it. Never destroyed: threads of a server that the
// host abandoned at exit may still use it while static objects go away.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::list<WaitQueue*>& registry() {
  static auto* r = new std::list<WaitQueue*>;
  return *r;
}

}  // namespace

void complete(WaitNode& node, boost::system::error_code ec) {
  if (!node.handler) return;
  WaitHandler h(std::move(*node.handler));
  node.handler.reset();
  auto post = [&] { boost::asio::post(node.executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); }); };
  if (!node.alive) {
    post();
    return;
  }
  if (node.alive->run_if_alive(post)) return;
  // Woken from outside after its run time went: the suspended coroutine may
  // hold objects of the destroyed context, so it is neither resumed nor
  // destroyed, but left. Only a waiter taken out of its queue in the moment
  // of the teardown ends this way.
  (void)new WaitHandler(std::move(h));
}

WaitQueue::WaitQueue(std::mutex& mutex) : mutex_(&mutex) {}

WaitQueue::~WaitQueue() {
  if (!registered_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(registry_mutex());
  registry().erase(registration_);
}

void WaitQueue::register_once() {
  std::lock_guard<std::mutex> g(registry_mutex());
  if (registered_.load(std::memory_order_relaxed)) return;
  registration_ = registry().insert(registry().end(), this);
  registered_.store(true, std::memory_order_release);
}

void WaitQueue::enqueue_locked(const WaitNodePtr& node) {
  waiters_.push_back(node);
  node->position = std::prev(waiters_.end());
  node->queued = true;
}

WaitNodePtr WaitQueue::pop_locked() {
  if (waiters_.empty()) return nullptr;
  WaitNodePtr n = std::move(waiters_.front());
  waiters_.pop_front();
  n->queued = false;
  return n;
}

std::vector<WaitNodePtr> WaitQueue::pop_all_locked() {
  std::vector<WaitNodePtr> out;
  out.reserve(waiters_.size());
  while (!waiters_.empty()) out.push_back(pop_locked());
  return out;
}

void WaitQueue::cancel(const WaitNodePtr& node) {
  std::unique_lock<std::mutex> lock(*mutex_);
  if (!node->queued) return;
  waiters_.erase(node->position);
  node->queued = false;
  lock.unlock();
  complete(*node, boost::asio::error::operation_aborted);
}

void WaitQueue::drop_waiters_of(boost::asio::execution_context& context) {
  std::vector<std::optional<WaitHandler>> dropped;
  {
    std::lock_guard<std::mutex> g(registry_mutex());
    for (WaitQueue* q : registry()) {
      std::lock_guard<std::mutex> lock(*q->mutex_);
      for (auto it = q->waiters_.begin(); it != q->waiters_.end();) {
        auto& ctx = boost::asio::query((*it)->executor, boost::asio::execution::context);
        if (&ctx == &context) {
          (*it)->queued = false;
          dropped.push_back(std::move((*it)->handler));
          it = q->waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Destroying a handler destroys the suspended coroutine, whose
  // destructors may touch other primitives: no lock is held here.
  dropped.clear();
}

}  // namespace runtime::detail
