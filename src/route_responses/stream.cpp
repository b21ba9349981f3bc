#include "route_responses/stream.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "encode_responses/sse_encoder.h"
#include "relay/retained_bytes.h"
#include "respond/sealing.h"
#include "respond/stream_end.h"
#include "responses_retention/continuation/continuation.h"
#include "responses_retention/retention.h"
#include "tool_presentation/tool_search.h"

namespace route_responses {

namespace {

using events::Event;

// The "remember" argument's room, a claim of the stream's own.
class ArgumentClaim final : public responses_retention::ArgumentRoom {
 public:
  explicit ArgumentClaim(respond::StreamRoom& room) : room_(room), claim_(room.budget()) {}
  boost::asio::awaitable<bool> cover(std::uint64_t total) override { co_return co_await room_.cover(claim_, total); }

 private:
  respond::StreamRoom& room_;
  jsonio::Claim claim_;
};

class ResponsesProtocol final : public respond::StreamProtocol {
 public:
  explicit ResponsesProtocol(const ResponsesStreamInputs& in)
      : state_(in.state),
        request_id_(in.task.admission->request_id),
        deadline_(in.task.deadline),
        encoder_(in.task.admission->request_id, in.task.admission->alias, in.created,
                 in.task.admission->responses_envelope_at(in.task.attempt->depth)) {
    tool_presentation::configure_responses_encoder(encoder_, *in.task.admission);
    // Its closing frames each show the whole text: built one at a time.
    encoder_.hold_closings();
  }

  // respond::StreamProtocol
  encode::FramesResult start() override { return encoder_.start(); }
  // The retention sees what the client sees: the events the streaming
  // guardrail released. The end is retained before settlement.
  encode::FramesResult feed(const Event& event) override {
    if (!event.is_terminal()) {
      retention_.track(event);
      observe_carrier(event);
    }
    return encoder_.feed(event);
  }
  // The encoder keeps what each event carries for the closing frames, and
  // the retention borrows the text from it; what the retention and the
  // carrier copy besides (the calls, items and reasoning it remembers) is
  // no more than their events carry, counted by the events that complete
  // them. A kept text is counted at the room it grows to, not its length:
  // a text grown by doubling holds up to twice what it shows.
  std::uint64_t keeps(const Event& event) const override {
    if (event.is_terminal()) return 0;
    return encoder_.kept_growth(event).value_or(relay::event_retained_bytes(event));
  }
  std::optional<std::uint64_t> held_frame_bytes() override { return encoder_.held_frame_bytes(); }
  std::string next_held_frame() override { return encoder_.next_held_frame(); }
  // Formed only for a completion, from what the retention kept: tool calls or
  // reasoning that cannot form a carrier fail only an answer that would
  // carry one, as the provider's fault.
  encode::CandidateResult carrier_candidate() const override {
    if (carrier_refusal_) return common::unexpected(*carrier_refusal_);
    return carrier_.candidate(encoder_.gateway_text());
  }
  void install_carrier(std::string sealed) override {
    sealed_ = sealed;
    // Installed once, before the end is encoded: the encoder has neither
    // finished nor taken a carrier yet, so it cannot refuse this one.
    (void)encoder_.assign_reasoning_carrier(std::move(sealed));
  }
  // Only a completion the provider itself sent is continued from: a refusal
  // shown as one is not.
  bool seals(const Event& received, const Event&) const override { return respond::sealable_terminal(received); }
  std::optional<errors::Failure> replaced_outcome(const Event&,
                                                  const std::optional<events::Usage>&) const override {
    return std::nullopt;
  }
  boost::asio::awaitable<void> before_settlement(std::span<const Event> ending, respond::StreamRoom& room) override {
    for (const Event& e : ending) retention_.track(e);
    // A failed response leaves nothing to continue from.
    if (std::any_of(ending.begin(), ending.end(), [](const Event& e) { return e.is<Event::Failed>(); })) co_return;
    // The ending holds no text: what the encoder kept is all of it.
    retention_.lend_text(encoder_.gateway_text(),
                         [this](std::uint32_t index) { return encoder_.provider_message_text(index); });
    ArgumentClaim argument(room);
    auto remembered = co_await responses_retention::remember_continuation(state_, request_id_, retention_, sealed_,
                                                                          deadline_, argument);
    // The answer is still delivered: a continuation that could not be
    // stored does not take from the client what it pays for.
    if (!remembered) responses_retention::log_not_remembered(request_id_, remembered.error());
  }
  // Closing frames still held when the stream fails are let go: the
  // failure closes what is open and shows the items as they are.
  std::vector<std::string> failure_frames(const errors::Failure& failure) override {
    encoder_.drop_held_frames();
    return respond::responses_failure_frames(encoder_, failure);
  }
  bool replayable() const override { return true; }
  // The client learns of the failure before the control plane is told.
  bool failure_frames_first() const override { return true; }

 private:
  void observe_carrier(const Event& event) {
    if (carrier_refusal_) return;
    auto seen = carrier_.observe(event);
    if (!seen) carrier_refusal_ = std::move(seen).error();
  }

  server::AppState state_;
  std::string request_id_;
  respond::Deadline deadline_;
  encode_responses::ResponsesSseEncoder encoder_;
  // The answer's text is held once, by the encoder; the retention and the
  // carrier borrow it when they are read.
  responses_retention::ResponsesRetention retention_{responses_retention::ResponsesRetention::TextKeeper::encoder};
  // Gathered as the client's events pass, so that no list of them is kept;
  // the first refusal is only reported if a completion asks for a carrier.
  encode::ReasoningCarrierState carrier_{encode::CallProtocol::responses,
                                        encode::ReasoningCarrierState::AssistantText::lent};
  std::optional<errors::PublicError> carrier_refusal_;
  std::optional<std::string> sealed_;
};

}  // namespace

boost::asio::awaitable<void> stream_responses(ResponsesStreamInputs inputs) {
  ResponsesProtocol protocol(inputs);
  co_await respond::run_stream_task(std::move(inputs.task), protocol);
}

}  // namespace route_responses
