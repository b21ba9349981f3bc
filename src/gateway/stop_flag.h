#pragma once
// The stop flag behind a `ShutdownHandle`: a boolean that starts false and
// can only become true, with a sending end (kept by the handle) and a
// receiving end (taken by the `serve` call that gets the handle).

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace gateway {

class StopFlag {
 public:
  // The flag's shared state; both ends hold it.
  struct State;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    // Sets the flag when at least one receiving end still exists; wakes
    // every waiter. Later calls are no-ops that no waiter can tell apart.
    void set();

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s);
    Receiver(const Receiver& other);
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(const Receiver& other);
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver() { release(); }

    bool is_set() const;
    // Calls `on_set` once (on the setting thread, or at once when the flag
    // is already true). Returns a token that cancels the subscription when
    // destroyed. When the sender goes away before setting, `on_set` is never
    // called.
    std::shared_ptr<void> subscribe(std::function<void()> on_set) const;

   private:
    void release();
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make();
};

}  // namespace gateway
