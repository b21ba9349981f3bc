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
  // Completes when the flag is set (at once if it already is). Cancellation
  // of the awaiting coroutine ends the wait.
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace runtime
