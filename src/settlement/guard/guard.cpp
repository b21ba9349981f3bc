#include "settlement/guard/guard.h"

#include <tuple>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "guardrails/input/gate/gate.h"
#include "metrics/metrics.h"
#include "settlement/argument.h"
#include "settlement/stream_exit.h"

namespace settlement {

using Clock = std::chrono::steady_clock;

struct AttemptGuard::State {
  std::string request_id;
  std::optional<std::string> attempt_id;
  std::optional<std::string> pending_settlement;
  // The delivery of the pending argument (none before it started).
  std::shared_ptr<DeliveryState> pending_delivery;
  // Of the pending argument: whether it is final (then a delivery task of
  // its own has it), its outcome, and whether it counts as cancelled.
  bool pending_final = false;
  // A follower hands the pending final account's answer on: a departure
  // does not cut it.
  bool pending_followed = false;
  std::string pending_outcome;
  bool pending_cancelled = false;
  std::optional<boost::json::object> rate_limit_headers;
  std::optional<std::string> upstream_provider;
  Clock::time_point started;
  std::optional<std::chrono::system_clock::time_point> first_token_at;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<ActiveCounter> active;
  observation::Observation observation;
  std::shared_ptr<guardrails::input::InputGate> input_gate;
  std::uint32_t web_search_requests = 0;
  std::uint32_t tool_search_requests = 0;
  bool armed = true;
  bool counted = false;
  bool opened = false;
  bool dispatched = false;
  // An attempt was ever bound.
  bool bound_any = false;
  // The attempt's output reaches the client as it comes; otherwise the
  // answer is held until settled, and a cut ends it unseen.
  bool streaming = false;
  // The attempt's output went to the control plane, not to the client (a
  // tool-search round): its account stands whoever is still there.
  bool output_answered = false;
  // An attempt was settled finally, or the final account was handed over:
  // a later abandon sends nothing.
  bool settled_finally = false;
  // Told a later abandon's failure once the final account was handed over.
  std::shared_ptr<StopReason> handed_to;
  std::optional<boost::asio::any_io_executor> loop;
  std::shared_ptr<runtime::Event> settling;
};

namespace {

bool is_cancelled(const std::optional<errors::Failure>& f) {
  return f && f->failure_class == errors::FailureClass::cancelled;
}

metrics::Outcome outcome_of(std::string_view outcome, bool cancelled) {
  if (cancelled) return metrics::Outcome::cancelled;
  if (outcome == "completed") return metrics::Outcome::completed;
  if (outcome == "incomplete") return metrics::Outcome::incomplete;
  return metrics::Outcome::failed;
}

void count_request(metrics::Outcome outcome, Clock::time_point started) {
  metrics::METRICS.count_request(outcome);
  metrics::METRICS.request_duration.record_since(started);
  metrics::METRICS.active_requests.fetch_sub(1, std::memory_order_relaxed);
}

// Counts a request whose held answer's final account may yet be replaced by
// its cut once its delivery ends, as the account the delivery ended with
// (as the cut when the run time goes before it ends).
class CountAtEnd final : public Tally {
 public:
  CountAtEnd(metrics::Outcome taken, metrics::Outcome cut, Clock::time_point started)
      : taken_(taken), cut_(cut), started_(started) {}
  CountAtEnd(const CountAtEnd&) = delete;
  CountAtEnd& operator=(const CountAtEnd&) = delete;
  ~CountAtEnd() override { count(cut_); }

  // Tally
  void ended(bool carried) override { count(carried ? cut_ : taken_); }

 private:
  void count(metrics::Outcome outcome) {
    if (counted_) return;
    counted_ = true;
    count_request(outcome, started_);
  }
  metrics::Outcome taken_;
  metrics::Outcome cut_;
  Clock::time_point started_;
  bool counted_ = false;
};

boost::json::value count_or_null(const std::optional<events::Usage>& usage,
                                 std::optional<std::uint64_t> events::Usage::*count) {
  if (!usage || !((*usage).*count)) return nullptr;
  return *((*usage).*count);
}

}  // namespace

AttemptGuard::AttemptGuard(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                           std::string request_id, Clock::time_point started)
    : s_(std::make_unique<State>()) {
  s_->request_id = std::move(request_id);
  s_->started = started;
  s_->bridge = std::move(bridge);
  s_->active = std::move(active);
  metrics::METRICS.served_requests.fetch_add(1, std::memory_order_relaxed);
  metrics::METRICS.active_requests.fetch_add(1, std::memory_order_relaxed);
}

AttemptGuard::AttemptGuard(AttemptGuard&& other) noexcept : s_(std::move(other.s_)) {}

void AttemptGuard::count_once(std::uint8_t outcome) {
  if (s_->counted) return;
  s_->counted = true;
  count_request(static_cast<metrics::Outcome>(outcome), s_->started);
}

void AttemptGuard::record_terminal(std::string_view outcome, bool cancelled) {
  count_once(static_cast<std::uint8_t>(outcome_of(outcome, cancelled)));
}

void AttemptGuard::disarm_finalized() {
  count_once(static_cast<std::uint8_t>(metrics::Outcome::failed));
  s_->armed = false;
  s_->attempt_id.reset();
  s_->pending_settlement.reset();
  s_->pending_delivery.reset();
}

void AttemptGuard::hand_over(const errors::Failure& why, std::shared_ptr<StopReason> reason) {
  count_once(static_cast<std::uint8_t>(is_cancelled(why) ? metrics::Outcome::cancelled : metrics::Outcome::failed));
  s_->armed = false;
  s_->settled_finally = true;
  s_->handed_to = std::move(reason);
}

void AttemptGuard::rebind(std::string attempt_id) {
  s_->attempt_id = std::move(attempt_id);
  s_->bound_any = true;
  s_->observation = observation::Observation();
  s_->opened = false;
  s_->dispatched = false;
  s_->output_answered = false;
  s_->pending_settlement.reset();
  s_->pending_delivery.reset();
  s_->first_token_at.reset();
  s_->rate_limit_headers.reset();
  s_->upstream_provider.reset();
}

void AttemptGuard::log_cancelled_meter(const observation::Observed& o) const {
  const bool terminal = o.terminal.has_value();
  const std::uint64_t text_chars = observation::characters(o.text) + o.text_overflow_chars;
  const std::uint64_t reasoning_chars = observation::characters(o.reasoning) + o.reasoning_overflow_chars;
  boost::json::object line;
  line["event"] = "stream_meter_at_cancel";
  line["request_id"] = s_->request_id;
  line["attempt_id"] = s_->attempt_id ? boost::json::value(*s_->attempt_id) : boost::json::value(nullptr);
  line["provider_terminal_observed"] = terminal;
  line["usage_final"] = terminal && o.usage && o.usage->input_tokens && o.usage->output_tokens;
  line["input_tokens"] = count_or_null(o.usage, &events::Usage::input_tokens);
  line["output_tokens"] = count_or_null(o.usage, &events::Usage::output_tokens);
  line["streamed_text_chars"] = text_chars;
  line["streamed_reasoning_chars"] = reasoning_chars;
  diag::emit(line);
}

boost::asio::awaitable<std::optional<errors::Failure>> AttemptGuard::gate_failure() {
  if (!s_->input_gate) co_return std::nullopt;
  guardrails::input::GateResult verdict = co_await s_->input_gate->wait(*s_->bridge);
  if (const auto* failure = std::get_if<guardrails::input::InputFailure>(&verdict)) {
    co_return failure->failure;
  }
  if (std::get<guardrails::input::InputDecision>(verdict) == guardrails::input::InputDecision::Closed) {
    co_return guardrails::input::inspection_unavailable().failure;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<bool> AttemptGuard::settle(std::string outcome, std::vector<std::string> tool_names,
                                                  std::optional<events::Usage> usage,
                                                  std::optional<errors::Failure> failure, bool finalize) {
  std::unique_ptr<Follower> none;
  co_return co_await settle_attempt(std::move(outcome), std::move(tool_names), std::move(usage), std::move(failure),
                                    finalize, false, none);
}

boost::asio::awaitable<bool> AttemptGuard::settle_followed(std::string outcome, std::vector<std::string> tool_names,
                                                           std::optional<events::Usage> usage,
                                                           std::optional<errors::Failure> failure,
                                                           std::unique_ptr<Follower> follower) {
  const bool delivered = co_await settle_attempt(std::move(outcome), std::move(tool_names), std::move(usage),
                                                 std::move(failure), true, false, follower);
  // No delivery took it over: nothing was sent, or an earlier settlement
  // decided.
  if (follower) follower->ended(delivered);
  co_return delivered;
}

std::optional<events::Event> AttemptGuard::shown_terminal(const observation::Observed& snap) const {
  if (!s_->streaming && !s_->output_answered) return std::nullopt;
  return snap.terminal;
}

void AttemptGuard::delivery_ended(DeliveryState::Stage stage) {
  if (stage == DeliveryState::Stage::in_flight) return;
  if (s_->pending_final) {
    // The request's final account has ended, delivered or not.
    record_terminal(s_->pending_outcome, s_->pending_cancelled);
    s_->pending_settlement.reset();
    s_->pending_delivery.reset();
    s_->armed = false;
    s_->settled_finally = true;
  } else if (stage == DeliveryState::Stage::delivered) {
    // The attempt is settled: nothing more about it goes out.
    s_->pending_settlement.reset();
    s_->pending_delivery.reset();
    s_->attempt_id.reset();
    s_->opened = false;
  }
  // Given up: the settlement stays owed, and what comes next (a later
  // settle, abandon or the drop) sends it again or in its place.
}

boost::asio::awaitable<DeliveryState::Stage> AttemptGuard::earlier_delivery() {
  if (!s_->pending_delivery) co_return DeliveryState::Stage::gave_up;
  const DeliveryState::Stage stage = co_await wait_for_end(s_->pending_delivery);
  delivery_ended(stage);
  co_return stage;
}

boost::asio::awaitable<bool> AttemptGuard::settle_attempt(std::string outcome, std::vector<std::string> tool_names,
                                                          std::optional<events::Usage> usage,
                                                          std::optional<errors::Failure> failure, bool finalize,
                                                          bool unseen, std::unique_ptr<Follower>& follower) {
  remember_loop(co_await boost::asio::this_coro::executor);
  if (!s_->armed) co_return true;
  // A cut's account brings no answer to wait for.
  if (finalize && !is_cancelled(failure)) raise_settling();
  if (s_->pending_settlement) {
    // One settlement of an attempt at a time: one still being delivered
    // decides first.
    const bool final_pending = s_->pending_final;
    const DeliveryState::Stage stage = co_await earlier_delivery();
    if (stage == DeliveryState::Stage::in_flight) co_return false;
    if (final_pending) co_return stage == DeliveryState::Stage::delivered;
    if (stage == DeliveryState::Stage::delivered && finalize) {
      co_return co_await abandon(failure ? *failure : request_cancelled_failure());
    }
    if (stage == DeliveryState::Stage::delivered) co_return true;
  }
  const std::optional<errors::Failure> gate = co_await gate_failure();
  if (gate) {
    outcome = "failed";
    finalize = true;
    raise_settling();
  }
  if (!s_->attempt_id) co_return true;
  const observation::Observed snap = s_->observation.snapshot();
  if (snap.usage) usage = snap.usage;
  if (!s_->first_token_at) s_->first_token_at = snap.first_token_at;
  std::optional<errors::Failure> reported = failure;
  if (gate) {
    const auto* failed = snap.terminal ? snap.terminal->get_if<events::Event::Failed>() : nullptr;
    reported = failed != nullptr ? errors::Failure::boundary(failed->failure)
                                 : errors::Failure::make(errors::FailureClass::cancelled,
                                                         "Generation cancelled before input approval.");
  }
  bool cancelled = gate ? is_cancelled(gate) : is_cancelled(failure);
  // An answer follows this account once it is taken. When the stop has
  // already let its last answers out, it cannot reach its client any more:
  // an account that would say it did is the cut's instead, and the answer
  // is not given (a failure says nothing was).
  const bool answer_follows = finalize && !cancelled;
  std::optional<AccountOwed> answer =
      answer_follows ? AccountOwed::for_answer(s_->bridge.get()) : std::optional<AccountOwed>();
  const bool stopped = answer_follows && !answer && outcome != "failed";
  if (stopped) {
    std::tie(outcome, reported) = cancellation_outcome(std::nullopt);
    cancelled = true;
  }
  const std::optional<boost::json::object>& headers =
      s_->rate_limit_headers ? s_->rate_limit_headers
                             : (reported ? reported->rate_limit_headers : s_->rate_limit_headers);
  SettleFacts facts{s_->request_id, *s_->attempt_id, outcome, &usage, &tool_names, &reported,
                    finalize, s_->opened, s_->first_token_at, &headers, &s_->upstream_provider,
                    s_->web_search_requests, s_->tool_search_requests};
  const bool usage_incomplete = s_->dispatched && (unseen || !snap.terminal) &&
                                reported && reported->failure_class == errors::FailureClass::cancelled;
  std::string argument = settle_argument(facts, snap.service_tier, s_->dispatched, usage_incomplete, snap);
  // A cut answer is never published: its follower is told so by the caller.
  std::unique_ptr<Follower> handed_on = stopped ? nullptr : std::move(follower);
  // A held answer is counted once its account stands: until a try was
  // taken, its client's departure still cuts it.
  if (finalize && (s_->streaming || handed_on)) record_terminal(outcome, cancelled);
  s_->pending_settlement = argument;
  s_->pending_final = finalize;
  s_->pending_outcome = outcome;
  s_->pending_cancelled = cancelled;
  s_->pending_followed = handed_on != nullptr;
  // The delivery runs in a task of its own: should this coroutine be
  // dropped while it waits, the settlement is still delivered to the end,
  // and the drop follows it rather than sending the attempt's account again.
  auto executor = co_await boost::asio::this_coro::executor;
  s_->pending_delivery =
      answer ? start_delivery(executor, s_->bridge, s_->active, "settle", std::move(argument), std::move(handed_on),
                              std::move(*answer))
             : start_delivery(executor, s_->bridge, s_->active, "settle", std::move(argument), std::move(handed_on));
  const DeliveryState::Stage stage = co_await earlier_delivery();
  co_return stage == DeliveryState::Stage::delivered && !stopped;
}

boost::asio::awaitable<bool> AttemptGuard::settle_cancelled(std::vector<std::string> tool_names,
                                                            std::optional<events::Usage> usage) {
  if (!s_->armed) co_return true;
  if (!s_->attempt_id) co_return co_await abandon(request_cancelled_failure());
  const observation::Observed snap = s_->observation.snapshot();
  if (!s_->first_token_at) s_->first_token_at = snap.first_token_at;
  log_cancelled_meter(snap);
  const std::optional<events::Event> terminal = shown_terminal(snap);
  auto [outcome, failure] = cancellation_outcome(terminal);
  if (!snap.tool_names.empty()) tool_names = snap.tool_names;
  if (snap.usage) usage = snap.usage;
  std::unique_ptr<Follower> none;
  co_return co_await settle_attempt(std::move(outcome), std::move(tool_names), std::move(usage),
                                    std::move(failure), true, !terminal, none);
}

boost::asio::awaitable<bool> AttemptGuard::abandon(errors::Failure failure) {
  remember_loop(co_await boost::asio::this_coro::executor);
  if (s_->handed_to) s_->handed_to->refine(failure);
  if (s_->settled_finally) co_return true;
  // A settlement still being delivered goes first.
  if (s_->pending_settlement) {
    const DeliveryState::Stage stage = co_await earlier_delivery();
    if (stage == DeliveryState::Stage::in_flight) co_return false;
  }
  if (s_->settled_finally) co_return true;
  if (failure.failure_class != errors::FailureClass::cancelled) raise_settling();
  count_once(static_cast<std::uint8_t>(failure.failure_class == errors::FailureClass::cancelled
                                           ? metrics::Outcome::cancelled
                                           : metrics::Outcome::failed));
  s_->armed = false;
  co_return co_await deliver(s_->bridge, s_->active, "abandon", abandon_argument(s_->request_id, failure));
}

boost::asio::awaitable<bool> AttemptGuard::fail_before_release(errors::Failure failure) {
  if (s_->attempt_id) co_return co_await settle("failed", {}, std::nullopt, std::move(failure), true);
  co_return co_await abandon(std::move(failure));
}

AttemptGuard::Cut AttemptGuard::cut_account() {
  State& s = *s_;
  const observation::Observed snap = s.observation.snapshot();
  log_cancelled_meter(snap);
  // A held answer cut here never reached the client: settled as cut,
  // whatever the provider finished.
  const std::optional<events::Event> terminal = shown_terminal(snap);
  auto [outcome, failure] = cancellation_outcome(terminal);
  const auto counted_as = static_cast<std::uint8_t>(outcome_of(outcome, !terminal));
  log_stream_exit(s.request_id, "handler_cancelled");
  const std::optional<std::chrono::system_clock::time_point> first =
      s.first_token_at ? s.first_token_at : snap.first_token_at;
  const std::optional<boost::json::object>& headers =
      s.rate_limit_headers ? s.rate_limit_headers : (failure ? failure->rate_limit_headers : s.rate_limit_headers);
  SettleFacts facts{s.request_id, *s.attempt_id, outcome, &snap.usage, &snap.tool_names, &failure,
                    true, s.opened, first, &headers, &s.upstream_provider,
                    s.web_search_requests, s.tool_search_requests};
  return Cut{settle_argument(facts, snap.service_tier, s.dispatched, s.dispatched && !terminal, snap), counted_as};
}

AttemptGuard::~AttemptGuard() {
  if (!s_ || !s_->armed) return;
  State& s = *s_;
  s.armed = false;
  if (s.pending_settlement) {
    if (s.pending_final) {
      // Its own task delivers it. A held answer whose client left before
      // any try was taken never reached anyone: the tries to come carry
      // the cut account, and it counts as cut (a try already with the
      // bridge may still be taken: the request was dropped before its
      // account stood).
      const bool untaken =
          s.pending_delivery && s.pending_delivery->stage() == DeliveryState::Stage::in_flight;
      if (untaken && !s.streaming && !s.pending_followed && s.attempt_id) {
        Cut cut = cut_account();
        // Counted once the delivery ends, as the account it ended with.
        std::unique_ptr<Tally> tally;
        if (!s.counted) {
          s.counted = true;
          tally = std::make_unique<CountAtEnd>(outcome_of(s.pending_outcome, s.pending_cancelled),
                                               static_cast<metrics::Outcome>(cut.counted_as), s.started);
        }
        s.pending_delivery->carry_instead(std::move(cut.argument), std::move(tally));
      } else {
        record_terminal(s.pending_outcome, s.pending_cancelled);
      }
      return;
    }
    // A non-final settlement still owed: the request ends here. Once its
    // delivery has ended, an attempt it settled leaves the request to be
    // abandoned; one it could not settle gets it as the final account.
    const bool in_flight = s.pending_delivery && s.pending_delivery->stage() == DeliveryState::Stage::in_flight;
    const bool taken = s.pending_delivery && s.pending_delivery->stage() == DeliveryState::Stage::delivered;
    if (in_flight || taken) {
      count_once(static_cast<std::uint8_t>(metrics::Outcome::cancelled));
    } else {
      record_terminal(s.pending_outcome, s.pending_cancelled);
    }
    std::string final_copy = finalized_argument(*s.pending_settlement, s.web_search_requests, s.tool_search_requests);
    std::string abandoned = abandon_argument(s.request_id, request_cancelled_failure());
    if (!s.pending_delivery) {
      deliver_detached(s.loop, s.bridge, s.active, "settle", std::move(final_copy));
      return;
    }
    deliver_after(s.loop, s.pending_delivery, s.bridge, s.active, std::move(final_copy), std::move(abandoned));
    return;
  }
  const char* method = "settle";
  std::string argument;
  if (!s.attempt_id) {
    count_once(static_cast<std::uint8_t>(metrics::Outcome::cancelled));
    method = "abandon";
    argument = abandon_argument(s.request_id, request_cancelled_failure());
  } else {
    Cut cut = cut_account();
    count_once(cut.counted_as);
    argument = std::move(cut.argument);
  }
  deliver_detached(s.loop, s.bridge, s.active, method, std::move(argument));
}

void AttemptGuard::raise_settling() {
  if (s_->settling) s_->settling->set();
}

void AttemptGuard::remember_loop(boost::asio::any_io_executor loop) { s_->loop = std::move(loop); }
void AttemptGuard::tell_settling(std::shared_ptr<runtime::Event> settling) { s_->settling = std::move(settling); }
const std::string& AttemptGuard::request_id() const { return s_->request_id; }
const std::shared_ptr<bridge::Bridge>& AttemptGuard::bridge() const { return s_->bridge; }
const std::shared_ptr<ActiveCounter>& AttemptGuard::active() const { return s_->active; }
const std::optional<std::string>& AttemptGuard::attempt_id() const { return s_->attempt_id; }
const std::optional<std::string>& AttemptGuard::pending_settlement() const { return s_->pending_settlement; }
Clock::time_point AttemptGuard::started() const { return s_->started; }
bool AttemptGuard::armed() const { return s_->armed; }
bool AttemptGuard::counted() const { return s_->counted; }
bool AttemptGuard::bound_any() const { return s_->bound_any; }
std::optional<boost::json::object>& AttemptGuard::rate_limit_headers() { return s_->rate_limit_headers; }
std::optional<std::string>& AttemptGuard::upstream_provider() { return s_->upstream_provider; }
std::optional<std::chrono::system_clock::time_point>& AttemptGuard::first_token_at() {
  return s_->first_token_at;
}
observation::Observation& AttemptGuard::observation() { return s_->observation; }
std::shared_ptr<guardrails::input::InputGate>& AttemptGuard::input_gate() { return s_->input_gate; }
std::uint32_t& AttemptGuard::web_search_requests() { return s_->web_search_requests; }
std::uint32_t& AttemptGuard::tool_search_requests() { return s_->tool_search_requests; }
bool& AttemptGuard::opened() { return s_->opened; }
bool& AttemptGuard::dispatched() { return s_->dispatched; }
bool& AttemptGuard::streaming() { return s_->streaming; }
bool& AttemptGuard::output_answered() { return s_->output_answered; }

}  // namespace settlement
