#pragma once
// A bounded first-in-first-out channel between threads, and a one-shot
// answer. A channel reads as closed once every sender is gone and nothing is
// left in it; a send fails once the receiving side is gone. Any number of
// threads may receive from one channel.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace capture::delivery {

enum class SendStatus { sent, full, closed };
enum class ReceiveStatus { item, timeout, closed };

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
  };

 public:
  class Sender;
  class Receiver;

  // A channel of `capacity` slots (at least 1) with one sender and one receiver.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {Sender(state), Receiver(state)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->readable.notify_all();
      state_.reset();
    }

    // Offers `item` without waiting; on failure it stays with the caller.
    SendStatus try_send(T& item) {
      if (!state_) return SendStatus::closed;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return SendStatus::closed;
        if (state_->items.size() >= state_->capacity) return SendStatus::full;
        state_->items.push_back(std::move(item));
      }
      state_->readable.notify_one();
      return SendStatus::sent;
    }

    // Waits for a free slot; on failure (receiver gone) `item` stays with
    // the caller.
    bool send(T& item) {
      if (!state_) return false;
      {
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
          return state_->receivers == 0 || state_->items.size() < state_->capacity;
        });
        if (state_->receivers == 0) return false;
        state_->items.push_back(std::move(item));
      }
      state_->readable.notify_one();
      return true;
    }

    // Waits for a free slot until `deadline`; `full` when the deadline came
    // first. On failure `item` stays with the caller.
    SendStatus send_until(T& item, std::chrono::steady_clock::time_point deadline) {
      if (!state_) return SendStatus::closed;
      {
        std::unique_lock lock(state_->mutex);
        bool ready = state_->writable.wait_until(lock, deadline, [&] {
          return state_->receivers == 0 || state_->items.size() < state_->capacity;
        });
        if (state_->receivers == 0) return SendStatus::closed;
        if (!ready) return SendStatus::full;
        state_->items.push_back(std::move(item));
      }
      state_->readable.notify_one();
      return SendStatus::sent;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver& other) : Receiver(other.state_) {}
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Receiver() {
      if (!state_) return;
      std::deque<T> left;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->receivers == 0) left.swap(state_->items);
      }
      state_->writable.notify_all();
      // What nobody can receive any more is dropped outside the lock.
    }

    // Waits until `deadline` for an item.
    ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
      std::unique_lock lock(state_->mutex);
      if (!state_->readable.wait_until(lock, deadline, [&] {
            return !state_->items.empty() || state_->senders == 0;
          })) {
        return ReceiveStatus::timeout;
      }
      return take(lock, out);
    }

    // Waits without a time limit.
    ReceiveStatus receive(T& out) {
      std::unique_lock lock(state_->mutex);
      state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take(lock, out);
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }

    ReceiveStatus take(std::unique_lock<std::mutex>& lock, T& out) {
      if (state_->items.empty()) return ReceiveStatus::closed;
      out = std::move(state_->items.front());
      state_->items.pop_front();
      lock.unlock();
      state_->writable.notify_one();
      return ReceiveStatus::item;
    }

    std::shared_ptr<State> state_;
  };
};

// A single boolean answer. The sender answers at most once; a sender dropped
// without answering closes the answer without a value.
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<bool> value;
    std::function<void(std::optional<bool>)> callback;
  };

 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make();

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { settle(std::nullopt); }

    void answer(bool value) { settle(value); }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void settle(std::optional<bool> value);
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit operator bool() const { return state_ != nullptr; }

    // The answer: true or false, or none when the sender closed unanswered.
    std::optional<bool> wait() const;
    // Also none when `deadline` passes first; `settled` tells the two apart.
    std::optional<bool> wait_until(std::chrono::steady_clock::time_point deadline,
                                   bool* settled = nullptr) const;
    // Without waiting: whether the answer is settled, and its value.
    bool settled(std::optional<bool>* value = nullptr) const;
    // Runs `fn` once the answer is settled (at once when it already is), on
    // the thread that settles it. For callers that must not block.
    void on_settled(std::function<void(std::optional<bool>)> fn) const;

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
};

}  // namespace capture::delivery
