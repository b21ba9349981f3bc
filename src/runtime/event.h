#pragma once
// A flag that is set once, from any thread, and that coroutines await.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace runtime {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;
  // Completes when the flag is set (at once if it already is): true. The
  // awaiting coroutine's cancellation ends the wait with false, without an
  // exception, so that racing a wait that usually loses costs nothing.
  boost::asio::awaitable<bool> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace runtime
