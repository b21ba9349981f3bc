#pragma once
// A counting semaphore that coroutines await and any thread may release.
// Permits are handed to waiters first come, first served. A waiter whose
// coroutine is cancelled leaves nothing behind.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace runtime {

class Semaphore;

// One permit taken from a semaphore; returned when the permit is released or
// destroyed, on whatever thread that happens.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release();
  bool held() const { return owner_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Semaphore> owner_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);
  ~Semaphore();

  // Waits for a permit. Cancellation of the awaiting coroutine ends the wait
  // (the coroutine unwinds) without taking one. Once the semaphore is
  // closed, waiting and later calls get an empty permit (`held()` false).
  boost::asio::awaitable<Permit> acquire();
  // A permit if one is free now; an empty one once closed; otherwise none.
  std::optional<Permit> try_acquire();

  // Refuses every later acquisition and ends every wait with an empty
  // permit; permits already held stay valid. Any thread; idempotent.
  void close();
  bool closed() const;

  std::size_t available() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct State;
  friend class Permit;
  explicit Semaphore(std::size_t permits);
  void give_back();

  std::size_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace runtime
