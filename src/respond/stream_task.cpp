#include "respond/stream_task.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/bridge.h"
#include "guardrails/enforce/stream_guardrails.h"
#include "relay/collect.h"
#include "relay/failures.h"
#include "respond/results.h"
#include "respond/sealing.h"
#include "respond/stream_end.h"
#include "runtime/oneshot.h"

namespace respond {

namespace {

using Clock = std::chrono::steady_clock;
using errors::Failure;
using errors::FailureClass;
using events::Event;

// A stream's terminal frames, or its error frames when it is cut short, get
// the last frames' grace: an answer settled "completed" reaches a client
// still there whole.
Clock::time_point last_frames_deadline(Clock::time_point deadline) {
  return std::max(deadline, Clock::now() + kLastFramesGrace);
}

Failure settlement_failure() {
  return Failure::make(FailureClass::internal, "gateway could not settle the attempt");
}

bool refusal_failure(const Event& event) {
  const auto* failed = event.get_if<Event::Failed>();
  return failed != nullptr && failed->failure.failure_class == FailureClass::refusal;
}

// Seals from a task of its own, which owns what it uses, so that the
// stream can stop waiting for it.
boost::asio::awaitable<void> seal_into([[maybe_unused]] ActiveShare counted,
                                       std::shared_ptr<bridge::Bridge> bridge, std::string request_id,
                                       std::size_t depth, std::optional<encode::ReasoningCarrierCandidate> candidate,
                                       runtime::Oneshot<respond::Sealed>::Sender sealed) {
  sealed.send(co_await respond::seal_reasoning_candidate(*bridge, request_id, depth, std::move(candidate)));
}

class Task {
 public:
  Task(StreamTaskInputs& in, StreamProtocol& protocol)
      : in_(in),
        protocol_(protocol),
        relay_(*in.attempt->relay),
        usage_(in.attempt->usage),
        tool_names_(in.attempt->tool_names),
        refusal_seen_(in.attempt->refusal),
        pending_(std::move(in.attempt->events)),
        capture_intact_(in.lease.has_value()) {
    in.attempt->events.clear();
    in.guard.streaming() = true;
    delivery_.emplace(Clock::now(), server::http::BodySender(in.sender), in.lease.has_value());
    if (in.incremental) guardrails_ = guardrails::StreamGuardrails(in.request_id, in.deadline);
  }

  // Only the wait for the next event and its answer live in this frame for
  // the whole stream (a frame of its own for the wait would too); handling
  // an event runs in a frame that is gone again before the next wait.
  boost::asio::awaitable<void> run() {
    if (!co_await open()) co_return;
    for (;;) {
      if (Clock::now() >= in_.deadline) co_return co_await cut_short("delivery_deadline");
      // The attempt's buffered events first, then the relay's.
      if (next_pending_ < pending_.size()) {
        Event& received = pending_[next_pending_++];
        if (!co_await handle(received)) co_return;
        release_taken_pending();
        continue;
      }
      // The next event is pulled once the client's channel can take its
      // frames: a client that does not read holds the frames queued for
      // it, not the next delta as well (the provider's transfer waits).
      if (!co_await delivery_->sender().room(in_.deadline)) continue;
      stream_delivery::Next pulled =
          co_await delivery_->next(relay_, in_.deadline, in_.collect_time, in_.guard.started());
      Event* received = std::get_if<Event>(&pulled);
      if (received == nullptr) co_return co_await end_without_event(pulled);
      if (!co_await handle(*received)) co_return;
    }
  }

 private:
  // The protocol's opening frames; false when the stream has ended (and was
  // ended here).
  boost::asio::awaitable<bool> open() {
    take_first_token();
    encode::FramesResult opening = protocol_.start();
    if (!opening) {
      co_await fail(respond::encoding_failure());
      co_return false;
    }
    co_return co_await send_encoded(opening);
  }

  // Sends what the encoder produced; an encoder that refuses the provider's
  // output fails the stream as the provider's fault. False when the stream
  // has ended (and was ended here).
  boost::asio::awaitable<bool> send_encoded(encode::FramesResult& frames) {
    if (!frames) {
      co_await fail(respond::refused_output_failure(frames.error()));
      co_return false;
    }
    for (auto& frame : *frames) {
      if (!co_await send(std::move(frame), in_.deadline)) {
        co_await cut_short("subscriber_closed_or_delivery_deadline");
        co_return false;
      }
    }
    co_return true;
  }

  // One event of the attempt; false when the stream has ended (and was ended
  // here). `received` may be moved from.
  boost::asio::awaitable<bool> handle(Event& received) {
    relay::track_event(received, usage_, tool_names_);
    if (received.is<Event::Failed>()) usage_ = relay_.usage_before_failure(usage_);
    take_first_token();
    if (events::is_refusal_text(received)) refusal_seen_ = true;
    // Refusal text that ends in a refusal reads as a normal completion;
    // settlement still sees the failure.
    const bool replaced = refusal_seen_ && refusal_failure(received);
    const bool terminal = replaced || received.is_terminal();
    // Only a terminal is needed beside what is handed on; any other event
    // is handed on itself, so that a large delta is not held twice or three
    // times while its frame waits for the client.
    // (No temporary in the awaited call: g++ 12 destroys some twice.)
    std::optional<Event> handed_on;
    Event passed(Event::Completed{});
    if (replaced) {
      handed_on.emplace(Event::Completed{});
    } else if (terminal) {
      handed_on.emplace(received);
      passed = received;
    } else {
      passed = std::move(received);
    }
    auto released = co_await guardrails_.release(*in_.bridge, std::move(passed), terminal);
    if (!released) {
      co_await fail(std::move(released).error());
      co_return false;
    }
    if (terminal) {
      co_await finish(std::move(received), *handed_on, std::move(*released));
      co_return false;
    }
    co_return co_await encode_and_send(*released);
  }

  // The attempt's buffered events are handed out once; their storage goes
  // as soon as the last one is handled.
  void release_taken_pending() {
    if (next_pending_ < pending_.size()) return;
    pending_ = {};
    next_pending_ = 0;
  }

  // The relay gave no event: the client left, the relay failed or ended
  // without a terminal. Ends the stream.
  boost::asio::awaitable<void> end_without_event(stream_delivery::Next& pulled) {
    if (std::holds_alternative<stream_delivery::ClientGone>(pulled)) {
      relay_.close_transport();
      log_stream_exit(in_.request_id, "subscriber_closed");
      co_await in_.guard.settle_cancelled(tool_names_, usage_);
      co_return;
    }
    usage_ = relay_.usage_before_failure(usage_);
    if (auto* failure = std::get_if<Failure>(&pulled)) {
      co_await fail(std::move(*failure));
    } else {
      co_await fail(respond::unterminated_failure());
    }
  }

  // Feeds events before the terminal and sends their frames; false when the
  // stream has ended (and was ended here).
  boost::asio::awaitable<bool> encode_and_send(const std::vector<Event>& events) {
    for (const Event& event : events) {
      encode::FramesResult frames = protocol_.feed(event);
      if (!co_await send_encoded(frames)) co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<void> finish(Event received, const Event& handed_on, std::vector<Event> released) {
    relay_.close_transport();
    if (protocol_.seals(received, handed_on)) {
      auto candidate = protocol_.carrier_candidate();
      if (!candidate) co_return co_await fail(respond::refused_output_failure(candidate.error()));
      auto sealed = co_await seal(std::move(*candidate));
      if (!sealed) co_return co_await fail(std::move(sealed).error());
      if (*sealed) protocol_.install_carrier(std::move(**sealed));
    }
    terminal_ = received;
    // Text the guardrail held back goes out before the attempt is judged, so
    // that it counts as output and reaches the client like any other.
    auto end = std::stable_partition(released.begin(), released.end(),
                                     [](const Event& e) { return !e.is_terminal(); });
    if (!co_await encode_and_send(std::vector<Event>(std::make_move_iterator(released.begin()),
                                                     std::make_move_iterator(end)))) {
      co_return;
    }
    co_await protocol_.before_settlement(
        std::span<const Event>(released).subspan(static_cast<std::size_t>(end - released.begin())));
    std::optional<Failure> replaced = protocol_.replaced_outcome(received, usage_);
    // The terminal frames follow the account: while its delivery is retried
    // the client is shown keep-alives, not a failure (the guard tells a
    // reader with a deadline of its own to wait for them).
    bool settled = false;
    if (replaced) {
      settled = co_await kept_alive(in_.guard.settle("failed", tool_names_, usage_, std::move(*replaced), true));
    } else {
      settled = co_await kept_alive(settle_stream_end(in_.guard, terminal_, tool_names_, usage_, false));
    }
    if (!settled) {
      log_stream_exit(in_.request_id, "settlement_unavailable");
      co_return co_await end_with_error(settlement_failure());
    }
    std::vector<std::string> frames;
    for (auto it = end; it != released.end(); ++it) {
      auto fed = protocol_.feed(*it);
      if (!fed) {
        log_stream_exit(in_.request_id, "terminal_encoding_failed");
        co_return co_await end_with_error(respond::encoding_failure());
      }
      std::move(fed->begin(), fed->end(), std::back_inserter(frames));
    }
    // The attempt is settled: its terminal frames get the same grace as
    // error frames, however long the settlement took.
    const Deadline last = last_frames_deadline(in_.deadline);
    if (!protocol_.replayable()) {
      for (auto& frame : frames) {
        if (!co_await send(std::move(frame), last)) co_return co_await cut_short("subscriber_closed_or_delivery_deadline");
      }
      co_return;
    }
    // Only an answer is kept for replay, a retry of a failed stream runs
    // again. A refusal shown as a completion is the answer, kept as the
    // whole answer of every route and mode is: one keyed operation runs once.
    if (handed_on.is<Event::Failed>()) replay::give_up(in_.lease);
    co_await finish_stream_terminal(std::move(frames), last, in_.sender, in_.lease, capture_,
                                    capture_intact_, in_.served_headers);
  }

  // The sealed carrier, waited for until the request's deadline while the
  // client is shown keep-alives.
  boost::asio::awaitable<respond::Sealed> seal(std::optional<encode::ReasoningCarrierCandidate> candidate) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = runtime::Oneshot<respond::Sealed>::make();
    ActiveShare counted = in_.active.another();
    boost::asio::co_spawn(executor,
                          seal_into(std::move(counted), in_.bridge, in_.request_id, in_.attempt->depth, std::move(candidate),
                                    std::move(sender)),
                          boost::asio::detached);
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= in_.deadline) co_return common::unexpected(relay::deadline_failure());
      if (now >= delivery_->last_send() + stream_delivery::kKeepAliveInterval) delivery_->heartbeat();
      boost::asio::steady_timer tick(
          executor, std::min(in_.deadline, delivery_->last_send() + stream_delivery::kKeepAliveInterval));
      auto raced = co_await (receiver.receive() || tick.async_wait(boost::asio::use_awaitable));
      if (raced.index() == 0) {
        std::optional<respond::Sealed>& sealed = std::get<0>(raced);
        if (!sealed) {
          co_return common::unexpected(Failure::make(FailureClass::internal, "gateway reasoning sealing ended unanswered"));
        }
        co_return std::move(*sealed);
      }
    }
  }

  // Waits for `settling` while the client is shown keep-alives.
  boost::asio::awaitable<bool> kept_alive(boost::asio::awaitable<bool> settling) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(settling) || keep_alive());
    co_return raced.index() == 0 && std::get<0>(raced);
  }

  // Ends only when cancelled.
  boost::asio::awaitable<void> keep_alive() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const Clock::time_point due = delivery_->last_send() + stream_delivery::kKeepAliveInterval;
      if (now >= due) delivery_->heartbeat();
      boost::asio::steady_timer tick(executor, now >= due ? now + stream_delivery::kKeepAliveInterval : due);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  }

  // A failure before the terminal was settled: settled "failed" and shown to
  // the client as the protocol's error frames.
  boost::asio::awaitable<void> fail(Failure failure) {
    relay_.close_transport();
    log_stream_exit(in_.request_id, "provider_or_encoding_failure");
    Failure shown = Failure::boundary(failure);
    const bool frames_first = protocol_.failure_frames_first();
    if (frames_first) co_await end_with_error(shown);
    const bool settled = co_await in_.guard.settle("failed", tool_names_, usage_, shown, true);
    if (!settled) log_stream_exit(in_.request_id, "settlement_unavailable");
    if (!frames_first) co_await end_with_error(shown);
  }

  // The client or the deadline cut the stream short: settled as cancelled
  // (by the terminal, when one was reached), and the client, if still
  // there, gets the deadline's error frames.
  boost::asio::awaitable<void> cut_short(std::string_view reason) {
    relay_.close_transport();
    log_stream_exit(in_.request_id, reason);
    co_await settle_stream_end(in_.guard, terminal_, tool_names_, usage_, true);
    if (!in_.sender.is_closed()) co_await end_with_error(relay::deadline_failure());
  }

  // Ends the stream with the error frames of `failure`; a stream that did
  // not end in an answer is never published for replay.
  boost::asio::awaitable<void> end_with_error(const Failure& failure) {
    replay::give_up(in_.lease);
    std::vector<std::string> frames = protocol_.failure_frames(failure);
    const Deadline deadline = last_frames_deadline(in_.deadline);
    if (protocol_.replayable()) {
      co_await finish_stream_terminal(std::move(frames), deadline, in_.sender, in_.lease, capture_, false,
                                      in_.served_headers);
    } else {
      co_await send_frames(frames, in_.sender, deadline);
    }
  }

  // One frame by the stream's rule: kept for replay while a lease is held
  // and the capture stays within its bound, then handed to the client.
  boost::asio::awaitable<bool> send(std::string frame, Deadline until) {
    if (in_.lease && capture_intact_) {
      capture_chunk(capture_, capture_intact_, frame);
      // Past the bound nothing can be published: a departed client now ends
      // the stream like any other.
      if (!capture_intact_) {
        server::http::BodySender sender(delivery_->sender());
        const auto last = delivery_->last_send();
        delivery_.emplace(last, std::move(sender), false);
      }
    }
    co_return co_await delivery_->send(server::http::BodyChunk(std::move(frame)), until);
  }

  void take_first_token() {
    auto& first = in_.guard.first_token_at();
    if (!first && relay_.first_token_at()) first = relay_.first_token_at();
  }

  StreamTaskInputs& in_;
  StreamProtocol& protocol_;
  relay::UpstreamRelay& relay_;
  std::optional<stream_delivery::Delivery> delivery_;
  guardrails::StreamGuardrails guardrails_;
  std::optional<events::Usage> usage_;
  std::vector<std::string> tool_names_;
  bool refusal_seen_ = false;
  // The attempt's buffered events, handed out from `next_pending_` on.
  std::vector<Event> pending_;
  std::size_t next_pending_ = 0;
  std::optional<Event> terminal_;
  std::string capture_;
  bool capture_intact_ = false;
};

}  // namespace

namespace {

// Owns the protocol until the task it serves has ended.
boost::asio::awaitable<void> keep_protocol([[maybe_unused]] std::unique_ptr<StreamProtocol> protocol,
                                           boost::asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

boost::asio::awaitable<void> run_owned_stream_task(StreamTaskInputs inputs,
                                                   std::unique_ptr<StreamProtocol> protocol) {
  StreamProtocol& used = *protocol;
  auto task = run_stream_task(std::move(inputs), used);
  return keep_protocol(std::move(protocol), std::move(task));
}

boost::asio::awaitable<void> run_stream_task(StreamTaskInputs inputs, StreamProtocol& protocol) {
  // The protocol took what it needs of the admission when it was built; its
  // route and records are not held for the life of the stream.
  inputs.admission.reset();
  {
    Task task(inputs, protocol);
    co_await task.run();
  }
  // The attempt goes first (its relay closes the transport), then a lease
  // still held, then the rest in reverse order of declaration.
  inputs.attempt.reset();
  inputs.lease.reset();
}

}  // namespace respond
