#pragma once
// A bell rung from any thread, that one coroutine at a time awaits: a wait
// ends at the next ring, or at once when the bell rang since the last wait
// ended (rings meanwhile count as one).

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace runtime {

class Bell {
 public:
  Bell();
  ~Bell();
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  void ring();
  // True at the ring; false, taking no ring, when the awaiting coroutine is
  // cancelled (without an exception, as `Event::wait`).
  boost::asio::awaitable<bool> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace runtime
