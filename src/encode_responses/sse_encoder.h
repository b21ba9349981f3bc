#pragma once
// The Responses SSE encoder: internal events of one attempt become the
// Responses API's event stream. Every frame is
//   "event: TYPE\ndata: {"type":TYPE,"sequence_number":N,...payload}\n\n"
// and the frames that announce the response's state carry the whole response
// object, rebuilt each time from the item states.
//
// It follows the stream encoder contract of encode/chat_sse.h: `start` once,
// then `feed` every event up to one terminal; a call returns its frames or one
// 502 "invalid_provider_stream" error and no frames. A refused call keeps the
// state it changed before its failing check and the sequence numbers of the
// frames it built. Output positions are assigned in order of first appearance;
// provider output indexes are only keys.
//
// The frames that close items and the response show what the items kept:
// each of a message's closing frames holds its whole text, and so does the
// response object that ends the stream. Built at once they would hold the
// answer several times over. An encoder told to hold them back builds, at a
// closing, only each frame's small tree, which borrows what the items keep
// (`jsonio::Lent`); the call returns the frames before the first held one,
// and its caller then takes the held frames one at a time, each measured to
// the byte before it is written, and the next event is fed only once all are
// taken (the items keep what the held frames borrow until then).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "encode/frames.h"
#include "encode/tool_call_ids.h"
#include "encode_responses/envelope/envelope.h"
#include "encode_responses/state/items.h"
#include "encode_responses/tool_state/tool_state.h"
#include "errors/failure.h"
#include "events/event.h"
#include "events/usage.h"
#include "jsonio/compact_json.h"
#include "web_search/admission.h"

namespace encode_responses {

using encode::Checked;
using encode::Frames;
using encode::FramesResult;

enum class ResponseStatus : std::uint8_t { in_progress, completed, incomplete, failed };
std::string_view name(ResponseStatus status);

// The gateway tool-search disclosure: hosted-item events fed at start, and
// the number of rounds reported in usage.
struct ToolSearchPrelude {
  std::vector<events::Event> events;
  std::uint32_t rounds = 0;
};

// Largest synthetic index handed out to displayed reasoning (counting down).
inline constexpr std::uint32_t kFirstDisplayedReasoningIndex = 4294967294u;
// Bound on the probability records kept per message, in compact JSON bytes.
inline constexpr std::uint64_t kMaxMessageLogprobBytes = 1'048'576;

class ResponsesSseEncoder {
 public:
  // The seed is the request id: the response id and every derived item id
  // are stable for it. `model` is the name the client asked for.
  ResponsesSseEncoder(std::string_view seed, std::string model, std::int64_t created_at,
                      envelope::ResponsesEnvelope envelope);

  // Installed before `start`; each call replaces what was there.
  void set_web_search(std::optional<web_search::WebSearchAdmission> web_search) {
    web_search_ = std::move(web_search);
  }
  void set_tool_search_prelude(std::optional<ToolSearchPrelude> prelude) { tool_search_prelude_ = std::move(prelude); }

  // The sealed reasoning carrier, used at a completed finish. Refused on a
  // terminal encoder and the second time.
  Checked assign_reasoning_carrier(std::string carrier);

  FramesResult start();
  // Refused while held frames wait to be taken.
  FramesResult feed(const events::Event& event);

  // From now on the closing frames are held back (see above).
  void hold_closings() { holding_ = true; }
  // Whether a held frame waits to be taken.
  bool holds_frame() const { return !held_.empty(); }
  // The bytes the next held frame takes once written (its string's room
  // included); none when no frame is held.
  std::optional<std::uint64_t> held_frame_bytes();
  // Writes the next held frame, which takes the next sequence number.
  std::string next_held_frame();
  // The same, written at the end of `into` (whose room the caller made).
  void append_next_held_frame(std::string& into);
  // Lets the next held frame go unbuilt as if it were written (it takes its
  // sequence number): its length once written, for a caller that measures
  // the stream before it writes it.
  std::uint64_t pass_held_frame();
  // Lets the held frames go unbuilt (their sequence numbers unused): for a
  // caller that wants only the finished response object.
  void drop_held_frames() { held_.clear(); }

  // One frame; uses and advances the sequence number. A payload that is not
  // an object contributes no members.
  std::string event(std::string_view type, const boost::json::value& payload);
  std::string event(std::string_view type, const boost::json::object& payload);
  // The response object for a status (with the failure's message when
  // failed); with `lent`, borrowing what the items and the envelope keep.
  boost::json::object response(ResponseStatus status, const errors::Failure* failure,
                               jsonio::Lent* lent = nullptr) const;
  // The response object of the finished stream (the terminal frame's),
  // for a whole answer; none before the terminal.
  std::optional<boost::json::object> finished_response() const;

  bool terminal() const { return terminal_; }
  bool started() const { return started_; }
  const std::string& response_id() const { return response_id_; }
  const std::string& message_id() const { return message_id_; }
  std::uint64_t sequence_number() const { return sequence_number_; }
  const envelope::ResponsesEnvelope& envelope() const { return envelope_; }
  // Every text delta fed so far, in order: the gateway message's text. A
  // stream's other readers of that text borrow it here instead of keeping
  // copies of their own.
  std::string_view gateway_text() const;
  // The same for the provider message at `provider_index`: every provider
  // text delta fed for it.
  std::string_view provider_message_text(std::uint32_t provider_index) const;
  // The room the encoder's kept texts (a message's text or refusal, a
  // reasoning summary, a call's arguments) take beyond what they take now
  // once `event` is fed, in allocated bytes: a kept text grows to exactly
  // `common::grown_room` of what it must hold, so that a caller can count
  // the memory held, not the text's length, before it is taken. None for an
  // event whose text is not kept.
  std::optional<std::uint64_t> kept_growth(const events::Event& event) const;
  // The allocated bytes of every kept text now.
  std::uint64_t kept_bytes() const;

 private:
  using MessageKey = state::MessageKey;
  using Status = events::ProviderOutputItemStatus;
  enum class DeltaKind : std::uint8_t { text, refusal };

  // A frame whose building may wait: its small tree and what it borrows.
  struct HeldFrame {
    std::string type;
    boost::json::object payload;
    jsonio::Lent lent;
    // Its text's length, once measured.
    std::optional<std::uint64_t> bytes;
  };

  FramesResult feed_event(const events::Event& event);
  // Where `event`'s text is kept: the string it is appended to (nullptr
  // while that string is still to be made).
  struct KeptText {
    const std::string* into = nullptr;
    std::string_view text;
  };
  std::optional<KeptText> kept_text(const events::Event& event) const;
  // Appends to a kept text, growing it as `kept_growth` foretold.
  static void keep_text(std::string& kept, std::string_view text);
  // The reasoning key the next displayed reasoning text goes to.
  std::uint32_t displayed_reasoning_key() const;
  FramesResult finish(ResponseStatus status, const errors::Failure* failure);
  boost::json::value usage_value(ResponseStatus status) const;
  boost::json::array output(ResponseStatus status, jsonio::Lent* lent) const;
  std::optional<boost::json::value> slot_item(const state::OutputSlot& slot, ResponseStatus status,
                                              jsonio::Lent* lent) const;
  void note_usage(const events::Usage& usage);

  // The frame of `payload` with what `lent` lends (into room of exactly
  // `bytes`, its length as `frame_bytes` measures it, when given). Uses and
  // advances the sequence number.
  std::string event(std::string_view type, const boost::json::object& payload, const jsonio::Lent& lent,
                    std::optional<std::uint64_t> bytes = std::nullopt);
  void append_event(std::string& out, std::string_view type, const boost::json::object& payload,
                    const jsonio::Lent& lent);
  // The next held frame, measured.
  HeldFrame& measured_held_frame();
  std::uint64_t frame_bytes(std::string_view type, const boost::json::object& payload,
                            const jsonio::Lent& lent) const;
  // A closing frame: held back when closings are held, else written now.
  void close_frame(Frames& out, std::string_view type, boost::json::object payload, jsonio::Lent lent = {});
  // Any other frame: held back too behind a held one, so that the frames
  // keep their order and their sequence numbers.
  void frame(Frames& out, std::string_view type, boost::json::object payload, jsonio::Lent lent = {});

  // Hand-written frames of the per-delta hot path (same bytes as `event`).
  std::string delta_frame_head(std::string_view type, std::string_view item_id, std::uint64_t output_index);
  std::string text_delta_frame(const state::MessageState& message, std::string_view delta);
  std::string summary_delta_frame(const state::ReasoningState& item, std::uint32_t summary_index,
                                  std::string_view delta);

  // Message items.
  Checked ensure_message(MessageKey key, const std::optional<std::string_view>& item_id, Frames& out);
  FramesResult content_delta(MessageKey key, const std::optional<std::string_view>& item_id, DeltaKind kind,
                             std::string_view delta);
  FramesResult provider_logprobs(const events::Event::ProviderResponsesLogprobs& e);
  FramesResult text_annotation(const events::Event::ProviderTextAnnotation& e);
  Frames close_message(MessageKey key, Status close_status);
  // The text part's closing frames; once only.
  void close_text_part(MessageKey key, state::MessageState& m, Frames& out);

  // Reasoning items.
  Checked ensure_reasoning(std::uint32_t key, std::string_view item_id, Frames& out);
  FramesResult reasoning_summary_delta(std::uint32_t key, std::uint32_t summary_index, std::string_view item_id,
                                       std::string_view delta);
  FramesResult encrypted_reasoning(const events::Event::EncryptedReasoning& e);
  FramesResult displayed_reasoning(std::string_view text);
  FramesResult route_reasoning(std::string_view route, std::string_view text);
  Frames close_reasoning(std::uint32_t key, Status close_status);
  void close_summary_parts(const state::ReasoningState& item, Frames& out);
  Frames close_routed_reasoning(Status close_status);

  // Tool, hosted and provider-announced items.
  FramesResult provider_output_item_started(std::uint32_t index, const std::optional<std::string>& item_id,
                                            events::ProviderOutputItemKind kind, std::optional<Status> status,
                                            std::optional<events::MessagePhase> phase);
  FramesResult provider_output_item_completed(std::uint32_t index, const std::optional<std::string>& item_id,
                                              events::ProviderOutputItemKind kind, std::optional<Status> status,
                                              std::optional<events::MessagePhase> phase);
  FramesResult tool_started(const events::Event::ToolCallStarted& e);
  common::Expected<tool_state::ToolState*, errors::PublicError> open_tool(std::uint32_t index);
  FramesResult tool_arguments(const events::Event::ToolArgumentsDelta& e);
  FramesResult tool_completed(const events::Event::ToolCallCompleted& e);
  Frames close_tool(std::uint32_t index, Status close_status);
  FramesResult hosted_started(std::uint32_t index, std::string_view item_text);
  FramesResult hosted_progress(const events::Event::HostedToolItemProgress& e);
  FramesResult hosted_completed(std::uint32_t index, std::string_view item_text);
  Frames close_hosted(std::uint32_t index);
  void hosted_done_frame(Frames& out, const state::HostedToolState& hosted);

  std::string response_id_;
  std::string message_id_;
  std::string model_;
  envelope::ResponsesEnvelope envelope_;
  std::vector<state::OutputSlot> output_slots_;
  std::map<std::uint32_t, tool_state::ToolState> tools_;
  encode::StartedCallIds call_ids_{encode::CallProtocol::responses};
  std::map<std::uint32_t, state::ReasoningState> reasoning_;
  std::map<std::uint32_t, state::HostedToolState> hosted_;
  std::optional<state::ReasoningState> routed_reasoning_;
  std::optional<std::string> routed_reasoning_route_;
  std::optional<std::string> reasoning_carrier_;
  std::map<MessageKey, state::MessageState> messages_;
  std::map<std::uint32_t, state::ProviderOutputStart> provider_outputs_;
  std::optional<events::Usage> usage_;
  std::optional<web_search::WebSearchAdmission> web_search_;
  std::optional<ToolSearchPrelude> tool_search_prelude_;
  std::optional<std::uint32_t> displayed_reasoning_index_;
  std::int64_t created_at_ = 0;
  std::uint64_t sequence_number_ = 0;
  bool started_ = false;
  bool terminal_ = false;
  bool holding_ = false;
  std::deque<HeldFrame> held_;
  // The terminal's status and failure, for the finished response object.
  ResponseStatus finished_status_ = ResponseStatus::in_progress;
  std::optional<errors::Failure> finished_failure_;
};

}  // namespace encode_responses
