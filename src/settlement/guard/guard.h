#pragma once
// The per-request promise to the control plane: every attempt started for
// the request is settled at most once, and the request ends with exactly one
// final account (a final settle or an abandonment) from this side. The
// request's task owns the guard; dropping it while armed settles or abandons
// from a task of its own, after any settlement still being delivered.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "errors/failure.h"
#include "events/event.h"
#include "events/usage.h"
#include "settlement/guard/deliver.h"
#include "settlement/observation/observation.h"
#include "settlement/stop_reason.h"

namespace bridge {
class Bridge;
}
namespace guardrails::input {
class InputGate;
}

namespace settlement {

class AttemptGuard {
 public:
  // Armed, bound to no attempt; raises `served_requests` and `active_requests`.
  AttemptGuard(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
               std::string request_id, std::chrono::steady_clock::time_point started);
  AttemptGuard(AttemptGuard&&) noexcept;
  AttemptGuard& operator=(AttemptGuard&&) = delete;
  AttemptGuard(const AttemptGuard&) = delete;
  ~AttemptGuard();

  // Binds the next attempt: fresh observation, per-attempt facts cleared.
  void rebind(std::string attempt_id);
  // True when the control plane took the argument or nothing was to be sent.
  // Waits for the delivery to its end, its retries included and past the
  // request's deadline, so that the answer follows the account; only a
  // cancelled wait ends it early (false). A settlement of the attempt still
  // being delivered goes first: once it was taken, a final settle becomes
  // the request's abandonment.
  boost::asio::awaitable<bool> settle(std::string outcome, std::vector<std::string> tool_names,
                                      std::optional<events::Usage> usage,
                                      std::optional<errors::Failure> failure, bool finalize);
  // A final settle whose end `follower` is told of, by the delivery's own
  // task once it starts one (else here), whether or not this request's task
  // is still there to see it. A departure does not cut such an account: its
  // follower still hands the answer on.
  boost::asio::awaitable<bool> settle_followed(std::string outcome, std::vector<std::string> tool_names,
                                               std::optional<events::Usage> usage,
                                               std::optional<errors::Failure> failure,
                                               std::unique_ptr<Follower> follower);
  boost::asio::awaitable<bool> settle_cancelled(std::vector<std::string> tool_names,
                                                std::optional<events::Usage> usage);
  // Nothing is sent once an attempt was settled finally.
  boost::asio::awaitable<bool> abandon(errors::Failure failure);
  boost::asio::awaitable<bool> fail_before_release(errors::Failure failure);
  void disarm_finalized();
  // The request's final account is another task's to give (the reply of a
  // "start_attempt" its task stopped waiting for): disarmed, counted as
  // `why` ends it, and nothing is sent from here any more. A later abandon
  // sends nothing but tells `reason` its failure, the one the account then
  // carries.
  void hand_over(const errors::Failure& why, std::shared_ptr<StopReason> reason);
  void record_terminal(std::string_view outcome, bool cancelled);
  void log_cancelled_meter(const observation::Observed& observed) const;

  // The loop a drop spawns its clean-up on (also taken from every awaiting
  // operation).
  void remember_loop(boost::asio::any_io_executor loop);
  // The request's `settling` flag (none on HTTP), raised here as the final
  // account begins, whoever settles it (route, stream task, ladder,
  // guardrail): a reader with a deadline of its own then waits for the
  // answer that follows the account.
  void tell_settling(std::shared_ptr<runtime::Event> settling);

  const std::string& request_id() const;
  // Where an account owed after the request's task stopped waiting is
  // delivered through.
  const std::shared_ptr<bridge::Bridge>& bridge() const;
  const std::shared_ptr<ActiveCounter>& active() const;
  const std::optional<std::string>& attempt_id() const;
  const std::optional<std::string>& pending_settlement() const;
  std::chrono::steady_clock::time_point started() const;
  bool armed() const;
  bool counted() const;
  // Whether an attempt was ever bound: a request refused before it had one
  // was never served.
  bool bound_any() const;

  // Facts the attempt ladder keeps current.
  std::optional<boost::json::object>& rate_limit_headers();
  std::optional<std::string>& upstream_provider();
  std::optional<std::chrono::system_clock::time_point>& first_token_at();
  observation::Observation& observation();
  std::shared_ptr<guardrails::input::InputGate>& input_gate();
  std::uint32_t& web_search_requests();
  std::uint32_t& tool_search_requests();
  bool& opened();
  bool& dispatched();
  // Set once the attempt's output reaches the client as it comes. Until
  // then the answer is held, and a cut settles the attempt as cancelled
  // whatever the provider finished: the client saw none of it.
  bool& streaming();
  // Set while the attempt's output is answered by the control plane rather
  // than shown (a tool-search round): a cut then settles the attempt by what
  // the provider finished, as a stream's cut does. Cleared by rebind.
  bool& output_answered();

 private:
  struct State;
  boost::asio::awaitable<std::optional<errors::Failure>> gate_failure();
  // `unseen`: the outcome was decided as if no terminal had been seen.
  // `follower` is moved into the delivery once one starts.
  boost::asio::awaitable<bool> settle_attempt(std::string outcome, std::vector<std::string> tool_names,
                                              std::optional<events::Usage> usage,
                                              std::optional<errors::Failure> failure, bool finalize, bool unseen,
                                              std::unique_ptr<Follower>& follower);
  // The final account of the bound attempt cut by the client's departure,
  // and what it counts as.
  struct Cut {
    std::string argument;
    std::uint8_t counted_as = 0;
  };
  Cut cut_account();
  // Waits for the pending settlement's delivery; once taken, a non-final
  // one leaves no attempt bound.
  boost::asio::awaitable<DeliveryState::Stage> earlier_delivery();
  void delivery_ended(DeliveryState::Stage stage);
  std::optional<events::Event> shown_terminal(const observation::Observed& snap) const;
  void count_once(std::uint8_t outcome);
  void raise_settling();
  std::unique_ptr<State> s_;
};

}  // namespace settlement
