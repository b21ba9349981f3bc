#pragma once
// Delivery of settlement calls to the control plane, and the clean-up path
// of a dropped guard or lease: spawned on the loop that drops it, or left
// over for `deliver_left_over` when no run time is current.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/event.h"

namespace bridge {
class Bridge;
}

namespace settlement {

using ActiveCounter = std::atomic<std::uint64_t>;

// What follows the end of a delivery on the delivery's own task, before
// anyone waiting for it resumes, whatever became of whoever started it.
class Follower {
 public:
  virtual ~Follower() = default;
  // `delivered`: the control plane took the call.
  virtual void ended(bool delivered) = 0;
};

// Told at the end of a delivery asked to carry another argument whether the
// call it ended with (taken, or the last one tried) was that argument: what
// the request is counted as follows the account the control plane has.
class Tally {
 public:
  virtual ~Tally() = default;
  virtual void ended(bool carried) = 0;
};

// The state of one delivery: in flight until its task ends, then delivered
// (the control plane took the call) or given up. Set on the task's loop.
class DeliveryState {
 public:
  enum class Stage : std::uint8_t { in_flight, delivered, gave_up };
  Stage stage() const { return stage_.load(std::memory_order_acquire); }
  // `carried`: the call it ended with was the argument carried instead.
  void end(bool delivered, bool carried = false);
  // Completes when the delivery ended: its stage; in flight when this wait
  // was cancelled.
  boost::asio::awaitable<Stage> ended();
  // The tries still to come send `argument` in place of the one the
  // delivery started with; a try already with the bridge is not recalled,
  // and once one was taken there are no more. `tally` is told at the end
  // which of the two the delivery ended with (at once, when it has ended).
  void carry_instead(std::string argument, std::unique_ptr<Tally> tally);
  // The argument given to `carry_instead` since the last call, if any.
  std::optional<std::string> take_carried();

 private:
  std::atomic<Stage> stage_{Stage::in_flight};
  runtime::Event done_;
  std::mutex carried_mutex_;
  std::optional<std::string> carried_;
  std::unique_ptr<Tally> tally_;
  bool ended_ = false;
};

// One account owed through `bridge`, counted in `deliveries_owed` for as
// long as it lives: the task that delivers it holds it.
class AccountOwed {
 public:
  explicit AccountOwed(const bridge::Bridge* bridge);
  // The account of an answer that follows it (its client has the answer
  // once the account is taken), counted among the run's answers too; none
  // once the run's answers were closed (`close_answers`): that answer can
  // no longer reach its client. Decided and counted at one instant.
  static std::optional<AccountOwed> for_answer(const bridge::Bridge* bridge);
  AccountOwed(AccountOwed&& other) noexcept;
  AccountOwed& operator=(AccountOwed&&) = delete;
  AccountOwed(const AccountOwed&) = delete;
  AccountOwed& operator=(const AccountOwed&) = delete;
  ~AccountOwed();

 private:
  struct Counted {};
  AccountOwed(const bridge::Bridge* bridge, Counted) : bridge_(bridge) {}
  const bridge::Bridge* bridge_;
};

// Starts delivering `argument` from a task of its own, spawned on
// `executor` with `active` (when given) raised until the task ends. The task
// makes up to four tries, after 0, 100, 500 and 2000 ms, whatever becomes of
// whoever started it: a departing client cancels only a wait for it, never
// the delivery (its permit wait and retry sleeps included). A reply of any
// content is delivered. After the last failed try: `settlement_give_ups` and
// one "settlement_give_up" line. `follower` (when given) is told the end.
std::shared_ptr<DeliveryState> start_delivery(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<bridge::Bridge> bridge,
                                              std::shared_ptr<ActiveCounter> active, const char* method,
                                              std::string argument, std::unique_ptr<Follower> follower);
// The same for an account already counted as owed (`owed`, of `bridge`).
std::shared_ptr<DeliveryState> start_delivery(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<bridge::Bridge> bridge,
                                              std::shared_ptr<ActiveCounter> active, const char* method,
                                              std::string argument, std::unique_ptr<Follower> follower,
                                              AccountOwed owed);

// Waits for the end of `delivery`, its retries and slow calls included: an
// answer waits for its own account with no bound of its own. Its stage; in
// flight only when the wait was cancelled (the client left, or shutdown).
boost::asio::awaitable<DeliveryState::Stage> wait_for_end(std::shared_ptr<DeliveryState> delivery);

// Starts a delivery on the caller's executor and waits for its end, as
// `wait_for_end` does: true when the control plane took the call.
boost::asio::awaitable<bool> deliver(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                                     const char* method, std::string argument);

// `remembered` when it is the run-time loop the calling thread is running
// and that loop has not stopped.
std::optional<boost::asio::any_io_executor> current_loop(
    const std::optional<boost::asio::any_io_executor>& remembered);

// The same delivery with nobody waiting: spawned on the current loop; with
// no run time current, left over for `deliver_left_over`.
void deliver_detached(const std::optional<boost::asio::any_io_executor>& loop,
                      std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                      const char* method, std::string argument);

// Once `first` has ended: "abandon" with `abandon_argument` when it was
// delivered (the request still owes its final account), else "settle" with
// `settle_argument` in its place. Spawned on the current loop; with no run
// time current, the abandon is left over (never a second settlement beside
// a call that may still be taken).
void deliver_after(const std::optional<boost::asio::any_io_executor>& loop, std::shared_ptr<DeliveryState> first,
                   std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                   std::string settle_argument, std::string abandon_argument);

// Delivery tasks (and tasks waiting to deliver) through `bridge` still
// running on some run time: `serve` lets its run time go only once none is
// left.
std::uint64_t deliveries_owed(const bridge::Bridge* bridge);

// What a stop reads of its run's accounts: those owed now, and the
// answers' accounts begun so far (`AccountOwed::for_answer`), a count that
// only grows until `deliver_left_over` ends the run.
struct RunAccounts {
  std::uint64_t owed = 0;
  std::uint64_t answers = 0;
};
RunAccounts run_accounts(const bridge::Bridge* bridge);

// From now on no answer's account begins through `bridge`: its stop has
// let its last answers out, and an answer that comes later is settled as
// cut. The reading at that instant: an answer's account counted in it
// began before, one not counted never will.
RunAccounts close_answers(const bridge::Bridge* bridge);

// Delivers, on a loop of the calling thread's own, every call left over for
// `bridge` with no run time to deliver it, each on the full retry schedule,
// and those the replies of calls still running in the host leave over when
// they come (`Bridge::call_answering`); returns when all have been delivered
// or given up, and the run's accounts are then forgotten (its answers
// closed included). The bridge's replies must not be held.
void deliver_left_over(const std::shared_ptr<bridge::Bridge>& bridge);

}  // namespace settlement
