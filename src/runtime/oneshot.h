#pragma once
// A one-shot channel: one value sent from any thread (a bridge worker) to one
// awaiting coroutine. Dropping the sender without sending closes it, and the
// receiver then gets nothing.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_state.h"

namespace runtime {

template <class T>
class Oneshot {
  struct State : detail::WaitState {
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    void send(T value) {
      if (!state_) return;
      detail::WaitNodePtr waiter;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->value = std::move(value);
        state_->closed = true;
        waiter = state_->queue.pop_locked();
      }
      detail::wake(std::move(waiter));
      state_.reset();
    }

   private:
    void close() {
      if (!state_) return;
      detail::WaitNodePtr waiter;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closed = true;
        waiter = state_->queue.pop_locked();
      }
      detail::wake(std::move(waiter));
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // The sent value, or none when the sender went away without one.
    boost::asio::awaitable<std::optional<T>> receive() {
      std::shared_ptr<State> s = state_;
      co_await detail::async_wait(std::static_pointer_cast<detail::WaitState>(s),
                                  [p = s.get()] { return p->closed; }, boost::asio::use_awaitable);
      std::lock_guard<std::mutex> lock(s->mutex);
      co_return std::move(s->value);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace runtime
