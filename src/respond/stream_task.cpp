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
#include "common/saturating.h"
#include "dialects/readers.h"
#include "guardrails/enforce/stream_guardrails.h"
#include "relay/collect.h"
#include "relay/failures.h"
#include "relay/room.h"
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

// A frame that shows what the stream kept (a closing frame holding the
// answer's whole text), charged on the request's account until the
// connection has let go of it, after the task if need be.
struct ChargedFrame {
  explicit ChargedFrame(std::shared_ptr<RequestBudget> on) : budget(std::move(on)), claim(budget.get()) {}
  std::shared_ptr<RequestBudget> budget;
  jsonio::Claim claim;
  std::string text;
};

server::http::BodyChunk chunk_of(std::shared_ptr<ChargedFrame> frame) {
  const std::string_view text = frame->text;
  return server::http::BodyChunk::shared_slice(std::shared_ptr<const std::string>(frame, &frame->text), text);
}

class Task final : public StreamRoom {
 public:
  Task(StreamTaskInputs& in, StreamProtocol& protocol)
      : in_(in),
        protocol_(protocol),
        relay_(*in.attempt->relay),
        usage_(in.attempt->usage),
        tool_names_(in.attempt->tool_names),
        refusal_seen_(in.attempt->refusal),
        pending_(std::move(in.attempt->events)),
        capture_intact_(in.lease.has_value()),
        kept_(in.budget.get()),
        texts_(in.budget.get()),
        frames_budget_(std::make_shared<RequestBudget>(in.budget ? in.budget->shared_account() : nullptr)),
        room_deadline_(in.deadline) {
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

 public:
  // StreamRoom
  jsonio::Budget* budget() override { return in_.budget.get(); }
  boost::asio::awaitable<bool> cover(jsonio::Claim& claim, std::uint64_t total) override {
    if (cover_now(claim, total)) co_return true;
    co_return co_await wait_for_room(claim, total);
  }

 private:
  // Covers `claim` for `total` when the room is there now. The stream takes
  // its place among the answers gathered whole before its first charge:
  // the room it waits for is taken in turn.
  bool cover_now(jsonio::Claim& claim, std::uint64_t total) {
    if (total <= claim.held()) return claim.cover(total);
    server::http::RequestAccount* account = in_.budget ? in_.budget->account() : nullptr;
    if (account != nullptr && !place_) place_.emplace(account);
    return claim.cover(total);
  }

  // Waits in turn for the room the claim lacks, until the room's deadline,
  // showing the client keep-alives; a client that leaves (and no replay
  // lease keeps the stream running) ends the wait. The frames on their way
  // to the client are given back as it reads them: an answer that fits
  // beside what it keeps once they are gone waits for them.
  boost::asio::awaitable<bool> wait_for_room(jsonio::Claim& claim, std::uint64_t total) {
    using namespace boost::asio::experimental::awaitable_operators;
    server::http::RequestAccount* account = in_.budget ? in_.budget->account() : nullptr;
    const std::uint64_t passing = frames_budget_->held();
    if (in_.lease) {
      auto raced =
          co_await (relay::cover_in_turn(claim, total, account, room_deadline_, passing) || keep_alive());
      co_return raced.index() == 0 && std::get<0>(raced);
    }
    auto raced = co_await (relay::cover_in_turn(claim, total, account, room_deadline_, passing) || keep_alive() ||
                           delivery_->sender().closed());
    co_return raced.index() == 0 && std::get<0>(raced);
  }

  // A frame held back, built once its room is had; none when it could not
  // be had. The caller waits first for the one before it to leave the
  // channel for the connection, so that no more than two are ever made (the
  // one being written and this one): a client that reads nothing by the
  // deadline ends the stream as it ends one of its other frames, never as
  // the gateway's want of room.
  boost::asio::awaitable<std::shared_ptr<ChargedFrame>> held_frame(std::uint64_t charge) {
    std::shared_ptr<ChargedFrame> frame = std::make_shared<ChargedFrame>(frames_budget_);
    if (!cover_now(frame->claim, charge) && !co_await wait_for_room(frame->claim, charge)) co_return nullptr;
    frame->text = protocol_.next_held_frame();
    co_return frame;
  }

  // Room for what the protocol keeps once it has fed `event`, counted
  // before it is fed; false when the stream has ended (and was ended here):
  // the client left meanwhile, or the answer kept could not be had, the
  // gateway's own failure.
  boost::asio::awaitable<bool> keep(const Event& event) {
    const std::uint64_t more = protocol_.keeps(event);
    if (more == 0) co_return true;
    const std::uint64_t total = common::saturating_add(kept_.held(), more);
    if (cover_now(kept_, total) || co_await wait_for_room(kept_, total)) co_return true;
    co_await no_room("answer", total);
    co_return false;
  }

  // Room for the answer's text held beside the frames: the attempt's
  // observation keeps it (within its bound) for settlement and capture, and
  // the protocol's reasoning carrier may gather it too. Counted, before the
  // carrier is fed `event`, at the most it may then hold, in the stream's
  // turn like what the protocol keeps; false when the stream has ended (and
  // was ended here).
  boost::asio::awaitable<bool> hold_text(const Event& event) {
    const std::uint64_t total = common::saturating_add(held_text(), protocol_.carrier_adds(event));
    if (total <= texts_.held()) co_return true;
    if (cover_now(texts_, total) || co_await wait_for_room(texts_, total)) co_return true;
    co_await no_room("answer", total);
    co_return false;
  }
  std::uint64_t held_text() const { return relay_.observed_text_bytes() + protocol_.carrier_holds(); }

  // A wait for room that ended without it ends the stream: as cut short
  // when the client has gone, as the request's deadline when that is what
  // ended the wait (the room may yet have come), else with the gateway's
  // own failure.
  boost::asio::awaitable<void> no_room(std::string_view what, std::uint64_t bytes) {
    if (in_.sender.is_closed() && !in_.lease) co_return co_await cut_short("subscriber_closed");
    if (Clock::now() >= room_deadline_) {
      usage_ = relay_.usage_before_failure(usage_);
      co_return co_await fail(relay::deadline_failure());
    }
    co_await fail(dialects::reply_over_budget(what, bytes));
  }

  // Sends what the encoder produced, then what it held back; an encoder
  // that refuses the provider's output fails the stream as the provider's
  // fault. False when the stream has ended (and was ended here).
  boost::asio::awaitable<bool> send_encoded(encode::FramesResult& frames) {
    if (!frames) {
      co_await fail(respond::refused_output_failure(frames.error()));
      co_return false;
    }
    // (No temporary in an awaited call: g++ 12 destroys some twice.)
    for (auto& frame : *frames) {
      server::http::BodyChunk chunk(std::move(frame));
      if (!co_await send(std::move(chunk), in_.deadline)) {
        co_await cut_short("subscriber_closed_or_delivery_deadline");
        co_return false;
      }
    }
    while (std::optional<std::uint64_t> bytes = protocol_.held_frame_bytes()) {
      if (!co_await in_.sender.room(in_.deadline)) {
        co_await cut_short("subscriber_closed_or_delivery_deadline");
        co_return false;
      }
      std::shared_ptr<ChargedFrame> frame = co_await held_frame(*bytes);
      if (!frame) {
        co_await no_room("answer", *bytes);
        co_return false;
      }
      server::http::BodyChunk chunk = chunk_of(std::move(frame));
      if (!co_await send(std::move(chunk), in_.deadline)) {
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
      // What the protocol keeps of it is counted before it is fed; the room
      // is there at once but when the stream must wait its turn.
      if (!co_await keep(event)) co_return false;
      if (!co_await hold_text(event)) co_return false;
      encode::FramesResult frames = protocol_.feed(event);
      // What the carrier let go of (its early text, dropped once it passed
      // its bound) is given back.
      if (const std::uint64_t held = held_text(); held < texts_.held()) texts_.cover(held);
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
        std::span<const Event>(released).subspan(static_cast<std::size_t>(end - released.begin())), *this);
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
        server::http::BodyChunk chunk(std::move(frame));
        if (!co_await send(std::move(chunk), last)) {
          co_return co_await cut_short("subscriber_closed_or_delivery_deadline");
        }
      }
      co_return;
    }
    // Only an answer is kept for replay, a retry of a failed stream runs
    // again. A refusal shown as a completion is the answer, kept as the
    // whole answer of every route and mode is: one keyed operation runs once.
    if (handed_on.is<Event::Failed>()) replay::give_up(in_.lease);
    co_await send_end(std::move(frames), last);
  }

  // The frames that end a stream that goes out behind its replay entry:
  // those given, then those the protocol held back, each built once the one
  // before it is queued and charged until the connection has let go of it.
  // A keyed stream publishes its capture, the final frames in it, before
  // any of them goes out: they wait for it while the capture takes them,
  // and go out as they come once it overflows and the entry is given up.
  boost::asio::awaitable<void> send_end(std::vector<std::string> given, Deadline until) {
    room_deadline_ = until;
    bool publishing = in_.lease.has_value();
    std::vector<server::http::BodyChunk> waiting;
    bool delivered = true;
    std::size_t next_given = 0;
    for (;;) {
      server::http::BodyChunk chunk;
      if (next_given < given.size()) {
        chunk = server::http::BodyChunk(std::move(given[next_given++]));
      } else if (std::optional<std::uint64_t> bytes = protocol_.held_frame_bytes()) {
        // Frames that wait for the publication are held here, not in the
        // channel: they wait for no reader.
        if (!publishing && !co_await in_.sender.room(until)) {
          delivered = false;
          break;
        }
        // A frame that waits for the publication has its copy in the capture.
        const std::uint64_t charge = publishing ? common::saturating_add(*bytes, *bytes) : *bytes;
        std::shared_ptr<ChargedFrame> frame = co_await held_frame(charge);
        if (!frame) {
          // Settled already: the end the client is owed could not be built
          // within the bound by the last frames' deadline.
          replay::give_up(in_.lease);
          log_stream_exit(in_.request_id, "end_frames_over_budget");
          in_.sender.abort();
          co_return;
        }
        chunk = chunk_of(std::move(frame));
      } else {
        break;
      }
      if (publishing) {
        capture_chunk(capture_, capture_intact_, chunk.bytes());
        if (capture_intact_) {
          waiting.push_back(std::move(chunk));
          continue;
        }
        publishing = false;
        publish_capture(in_.lease, capture_, false, in_.served_headers);
        for (auto& w : waiting) delivered = delivered && co_await send_bounded(in_.sender, std::move(w), until);
        waiting.clear();
      }
      delivered = delivered && co_await send_bounded(in_.sender, std::move(chunk), until);
      if (!delivered) break;
    }
    if (publishing) {
      publish_capture(in_.lease, capture_, capture_intact_, in_.served_headers);
      for (auto& w : waiting) delivered = delivered && co_await send_bounded(in_.sender, std::move(w), until);
    }
    if (!delivered) log_stream_exit(served_request_id(in_.served_headers), "terminal_delivery_closed_or_deadline");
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
      co_await send_end(std::move(frames), deadline);
    } else {
      co_await send_frames(frames, in_.sender, deadline);
    }
  }

  // One frame by the stream's rule: kept for replay while a lease is held
  // and the capture stays within its bound, then handed to the client.
  boost::asio::awaitable<bool> send(server::http::BodyChunk frame, Deadline until) {
    if (in_.lease && capture_intact_) {
      capture_chunk(capture_, capture_intact_, frame.bytes());
      // Past the bound nothing can be published: a departed client now ends
      // the stream like any other.
      if (!capture_intact_) {
        server::http::BodySender sender(delivery_->sender());
        const auto last = delivery_->last_send();
        delivery_.emplace(last, std::move(sender), false);
      }
    }
    co_return co_await delivery_->send(std::move(frame), until);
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
  // The stream's place among the answers gathered whole, taken when it
  // first keeps part of its answer.
  std::optional<relay::AnswerPlace> place_;
  // What the protocol keeps of the answer until its end.
  jsonio::Claim kept_;
  // What the observation and the carrier hold of the answer's text.
  jsonio::Claim texts_;
  // What frames that show what was kept are charged to.
  std::shared_ptr<RequestBudget> frames_budget_;
  // How long a wait for room may last: the request's deadline, the last
  // frames' once the attempt is settled.
  Deadline room_deadline_;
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
