/*
 * Turns provider events into Messages stream frames while keeping one content block open at a
 * time. start() must come first; feed() then routes each event to a handler that queues a block or
 * adds bytes to one, and advance() opens, flushes and closes blocks from the front of blocks_.
 * Handlers that add text, arguments or citations call flush_open() afterwards, because advance()
 * does not send new bytes of a block that was already open and stays open. The returned Frames
 * hold what became sendable in that call, possibly nothing. A terminal or failed event sets
 * finished_, after which feed() refuses further events.
 */
#include "encode_messages/sse_encoder.h"

#include <boost/json/array.hpp>

#include "common/saturating.h"
#include "diag/diag.h"
#include "dialects/readers.h"
#include "encode/public_id.h"
#include "encode_messages/frames.h"
#include "encode_messages/terminal/message_delta.h"
#include "encode_messages/usage/usage_object.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace encode_messages {

namespace {

using events::Event;
using events::EventKind;

// Nothing is rolled back here, so state that a handler changed before refusing stays changed.
FramesResult refuse(std::string_view message) {
  return common::unexpected(encode::invalid_provider_stream(message));
}

// A content_block_delta frame whose delta is {"type": delta_type, field: text},
// written directly: this is the frame of every streamed byte.
std::string delta_frame(std::uint32_t index, std::string_view delta_type, std::string_view field,
                        std::string_view text) {
  std::string out;
  // The fixed text is 98 bytes, a 32-bit index at most 10 digits and the quotes around the text 2,
  // so 112 covers everything except growth from escaping.
  out.reserve(text.size() + delta_type.size() + field.size() + 112);
  out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
  out += std::to_string(index);
  out += ",\"delta\":{\"type\":\"";
  // delta_type and field are copied unescaped, so they must be plain names like the literals
  // passed by flush_open and advance. Only the text is written as a JSON string.
  out += delta_type;
  out += "\",\"";
  out += field;
  out += "\":";
  jsonio::append_json_string(out, text);
  out += "}}\n\n";
  return out;
}

std::string stop_frame(std::uint32_t index) {
  return "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + std::to_string(index) +
         "}\n\n";
}

// Accepts or rejects a text without keeping the parsed value. The raw text is what gets queued and
// charged; parsed() reads it again when it is sent.
bool valid_json(std::string_view text) { return jsonio::parse(text).has_value(); }

// Texts are checked when they are queued, so this parse does not fail.
boost::json::value parsed(std::string_view text) {
  auto v = jsonio::parse(text);
  return v ? std::move(*v) : boost::json::value(nullptr);
}

// These names reach the client as well as the diagnostics: block_start uses them as the type of
// tool_use and server_tool_use blocks, so changing one changes the protocol output.
std::string_view part_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::Text:
      return "text";
    case BlockKind::ToolUse:
      return "tool_use";
    case BlockKind::Thinking:
      return "thinking";
    case BlockKind::RedactedThinking:
      return "redacted_thinking";
    case BlockKind::ServerToolUse:
      return "server_tool_use";
    case BlockKind::ServerToolResult:
      return "server_tool_result";
  }
  return "text";
}

}  // namespace

// Both tool tracks run through the same handlers, and the kind and refusal texts set here are what
// tells them apart. The texts are held as string_view, which works because they are string
// literals; a view of a temporary string would dangle.
MessagesSseEncoder MessagesSseEncoder::new_with_ignored(std::string_view seed, std::string model,
                                                        std::vector<std::string> ignored_parameters) {
  MessagesSseEncoder e;
  e.id_ = encode::stable_public_id("msg", seed);
  e.model_ = std::move(model);
  e.ignored_parameters_ = std::move(ignored_parameters);
  e.tools_.kind = BlockKind::ToolUse;
  e.tools_.started_twice = "A Messages tool-call index was started twice.";
  e.tools_.before_start = "Messages tool arguments arrived before tool-call start.";
  e.tools_.after_completion = "Messages tool arguments arrived after completion.";
  e.tools_.completion_omitted = "Messages tool completion omitted its started tool call.";
  e.tools_.completion_changed = "Messages tool completion changed streamed identity or bytes.";
  e.server_tools_.kind = BlockKind::ServerToolUse;
  e.server_tools_.started_twice = "A Messages server tool index was started twice.";
  e.server_tools_.before_start = "Messages server tool arguments arrived before its start.";
  e.server_tools_.after_completion = "Messages server tool arguments arrived after completion.";
  e.server_tools_.completion_omitted = "Messages server tool completion omitted its started tool use.";
  e.server_tools_.completion_changed = "Messages server tool completion changed streamed identity or bytes.";
  return e;
}

// Budget ---------------------------------------------------------------------

encode::Checked MessagesSseEncoder::charge(std::uint64_t bytes) {
  // The sum saturates, so a huge size cannot wrap round and pass the check. The limit itself is
  // allowed: a total of 67108864 bytes passes, one more is refused, and a refused charge leaves
  // buffered_bytes_ as it was.
  std::uint64_t total = common::saturating_add(buffered_bytes_, bytes);
  if (total > kBufferedBytesLimit) {
    return common::unexpected(
        encode::invalid_provider_stream("Messages stream buffered blocks exceeded the gateway response limit."));
  }
  buffered_bytes_ = total;
  return common::Ok{};
}

// Charged bytes are given back where they are sent: flush_open for text and arguments,
// flush_citations for citations, block_start for redacted data and results, advance for
// signatures. A new kind of buffered content needs its own matching call, or the budget slowly
// fills up.
void MessagesSseEncoder::discharge(std::uint64_t bytes) {
  buffered_bytes_ = common::saturating_sub(buffered_bytes_, bytes);
}

// A queued block has no index yet, and the open one equals open_, so an index on a block that is
// not open means its stop frame has been produced. When nothing is open, the empty open_ compares
// unequal to any position.
bool MessagesSseEncoder::closed(std::size_t position) const {
  return blocks_[position].index.has_value() && open_ != position;
}

// Bytes for a block that has already been closed can never be sent; holding
// them would only pin memory and budget for the rest of the stream.
void MessagesSseEncoder::drop_late(std::string_view part, std::size_t position, std::uint64_t bytes) {
  // Callers test closed() first, which guarantees the index read below. The log line carries the
  // size but not the content, and an empty fragment loses nothing worth logging.
  if (bytes == 0) return;
  boost::json::object line;
  line["event"] = "messages_late_block_bytes_dropped";
  line["part"] = part;
  line["block"] = part_name(blocks_[position].kind);
  line["content_index"] = *blocks_[position].index;
  line["bytes"] = bytes;
  diag::emit(line);
}

// Returns a position rather than a reference, because growing blocks_ can move its elements.
std::size_t MessagesSseEncoder::append_block(BlockKind kind, std::uint32_t key) {
  std::size_t position = blocks_.size();
  PendingBlock& b = blocks_.emplace_back();
  b.kind = kind;
  b.key = key;
  // Citations and thinking pieces find their block through these two records, so each must point
  // to the newest block of its kind or key.
  if (kind == BlockKind::Text) last_text_ = position;
  if (kind == BlockKind::Thinking) last_thinking_[key] = position;
  return position;
}

// Release ----------------------------------------------------------------------

std::string MessagesSseEncoder::block_start(PendingBlock& b) {
  // The block's index must be set before this runs. Text, thinking and tool blocks open with empty
  // content and are filled by deltas, while redacted data and server tool results travel whole in
  // this one frame.
  boost::json::value content;
  switch (b.kind) {
    case BlockKind::Text:
      content = boost::json::object{{"type", "text"}, {"text", ""}};
      break;
    case BlockKind::Thinking:
      content = boost::json::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
      break;
    case BlockKind::ToolUse:
    case BlockKind::ServerToolUse: {
      const ToolTrack& track = b.kind == BlockKind::ToolUse ? tools_ : server_tools_;
      const auto& [id, name] = track.started.at(b.key);
      content = boost::json::object{{"type", part_name(b.kind)}, {"id", id}, {"name", name}, {"input", boost::json::object{}}};
      break;
    }
    case BlockKind::RedactedThinking: {
      std::string data = std::move(b.data).value_or(std::string());
      // Moving out of the optional leaves it engaged with a moved-from string, hence the explicit
      // reset. The size is given back before the string itself is moved into the frame.
      b.data.reset();
      discharge(data.size());
      content = boost::json::object{{"type", "redacted_thinking"}, {"data", std::move(data)}};
      break;
    }
    case BlockKind::ServerToolResult: {
      std::string result = std::move(b.result).value_or(std::string());
      b.result.reset();
      discharge(result.size());
      content = parsed(result);
      break;
    }
  }
  boost::json::object payload;
  payload["type"] = "content_block_start";
  payload["index"] = *b.index;
  payload["content_block"] = std::move(content);
  return event_frame("content_block_start", payload);
}

// Each pass opens the next queued block if none is open, then either closes it and goes on or
// returns. Example: tools 0 and 1 have started as the first two blocks, and {} has arrived for
// tool 1, so 2 bytes are held. When tool 0 completes, this emits the stop of block 0, the start of
// block 1 and its {} delta, then returns with block 1 open and nothing held.
void MessagesSseEncoder::advance(Frames& out) {
  for (;;) {
    if (!open_) {
      if (cursor_ >= blocks_.size()) return;
      std::size_t position = cursor_++;
      open_ = position;
      // cursor_ and next_index_ both start at 0 and step together here, so a block's content index
      // equals its position in blocks_.
      blocks_[position].index = next_index_++;
      out.push_back(block_start(blocks_[position]));
      // A block that waited in the queue may have collected bytes or even be complete already, so
      // its bytes must go out before the closing test below.
      flush_open(out);
    }
    PendingBlock& b = blocks_[*open_];
    bool is_last = *open_ + 1 == blocks_.size();
    bool closes = finishing_;
    switch (b.kind) {
      // These kinds have no completion step, so a later block in the queue is the sign that this
      // one has ended. Until then the last block stays open for more.
      case BlockKind::Text:
      case BlockKind::Thinking:
      case BlockKind::RedactedThinking:
      case BlockKind::ServerToolResult:
        closes = closes || !is_last;
        break;
      case BlockKind::ToolUse:
        // A tool block waits for its own completion even when others are queued behind it, since
        // more of its arguments can still arrive.
        closes = closes || tools_.completed.contains(b.key);
        break;
      case BlockKind::ServerToolUse:
        closes = closes || server_tools_.completed.contains(b.key);
        break;
    }
    if (!closes) return;
    flush_citations(b, out);
    // Signature pieces are gathered while the block is queued or open and go out as one delta just
    // before the stop.
    if (b.kind == BlockKind::Thinking && !b.signature.empty()) {
      discharge(b.signature.size());
      out.push_back(delta_frame(*b.index, "signature_delta", "signature", b.signature));
    }
    // A closed block keeps its place but none of its memory.
    b.signature = std::string();
    b.buffer = std::string();
    out.push_back(stop_frame(*b.index));
    open_.reset();
  }
}

// Sends what the open block has collected. Blocks behind it are not touched, so a delta for a
// queued block only grows that block's buffer and the charged total.
void MessagesSseEncoder::flush_open(Frames& out) {
  if (!open_) return;
  PendingBlock& b = blocks_[*open_];
  flush_citations(b, out);
  if (b.buffer.empty()) return;
  switch (b.kind) {
    case BlockKind::Text:
      out.push_back(delta_frame(*b.index, "text_delta", "text", b.buffer));
      break;
    case BlockKind::ToolUse:
    case BlockKind::ServerToolUse:
      out.push_back(delta_frame(*b.index, "input_json_delta", "partial_json", b.buffer));
      break;
    case BlockKind::Thinking:
      out.push_back(delta_frame(*b.index, "thinking_delta", "thinking", b.buffer));
      break;
    // The content of these kinds went out in the start frame, and no handler writes to their
    // buffer.
    case BlockKind::RedactedThinking:
    case BlockKind::ServerToolResult:
      return;
  }
  discharge(b.buffer.size());
  b.buffer.clear();
}

// Runs on each flush and again on closing; emptying the list at the end keeps a citation from
// being sent twice.
void MessagesSseEncoder::flush_citations(PendingBlock& b, Frames& out) {
  if (b.kind != BlockKind::Text || b.citations.empty()) return;
  for (const std::string& citation : b.citations) {
    discharge(citation.size());
    boost::json::object payload;
    payload["type"] = "content_block_delta";
    payload["index"] = *b.index;
    payload["delta"] = boost::json::object{{"type", "citations_delta"}, {"citation", parsed(citation)}};
    out.push_back(event_frame("content_block_delta", payload));
  }
  b.citations = std::vector<std::string>();
}

// Events -----------------------------------------------------------------------

FramesResult MessagesSseEncoder::text_delta(std::string_view text) {
  // Text joins the last block only if that is a Text block. After text "a", a tool start and text
  // "b", the queue is text, tool, text, and "b" is held until the tool completes. The last block
  // cannot be closed at this point, since a Text block closes only when another follows it or the
  // stream is finishing.
  std::size_t position = !blocks_.empty() && blocks_.back().kind == BlockKind::Text ? blocks_.size() - 1
                                                                                    : append_block(BlockKind::Text, 0);
  if (auto ok = charge(text.size()); !ok) return common::unexpected(std::move(ok).error());
  blocks_[position].buffer += text;
  Frames out;
  advance(out);
  flush_open(out);
  return out;
}

// Provider thinking keeps going to the block of its key, even a closed one, so that the caller can
// drop the piece as late. Displayed reasoning instead continues in a new block once its last one
// has closed.
std::size_t MessagesSseEncoder::thinking_position(std::uint32_t key) {
  auto it = last_thinking_.find(key);
  if (it != last_thinking_.end() && !(key == kDisplayedReasoningKey && closed(it->second))) return it->second;
  return append_block(BlockKind::Thinking, key);
}

FramesResult MessagesSseEncoder::thinking_delta(std::uint32_t key, std::string_view text) {
  std::size_t position = thinking_position(key);
  if (closed(position)) {
    drop_late("thinking", position, text.size());
    return Frames{};
  }
  if (auto ok = charge(text.size()); !ok) return common::unexpected(std::move(ok).error());
  blocks_[position].buffer += text;
  Frames out;
  // If advance() opens this block it also sends the buffer, and flush_open() then finds nothing.
  // If the block was open before, flush_open() does the sending.
  advance(out);
  flush_open(out);
  return out;
}

FramesResult MessagesSseEncoder::thinking_signature(std::uint32_t key, std::string_view signature) {
  std::size_t position = thinking_position(key);
  // If text has arrived after thinking block 0 and closed it, a signature for key 0 ends up here:
  // it is logged and dropped, and the stream goes on.
  if (closed(position)) {
    drop_late("signature", position, signature.size());
    return Frames{};
  }
  if (auto ok = charge(signature.size()); !ok) return common::unexpected(std::move(ok).error());
  // No flush follows, because the signature stays in the block, and stays charged, until advance()
  // closes it.
  blocks_[position].signature += signature;
  Frames out;
  advance(out);
  return out;
}

FramesResult MessagesSseEncoder::redacted_thinking(std::string_view data) {
  // Charging comes before the append, so a refusal leaves no empty block in the queue.
  if (auto ok = charge(data.size()); !ok) return common::unexpected(std::move(ok).error());
  std::size_t position = append_block(BlockKind::RedactedThinking, 0);
  blocks_[position].data = std::string(data);
  Frames out;
  advance(out);
  return out;
}

FramesResult MessagesSseEncoder::tool_started(ToolTrack& track, std::uint32_t index, const std::string& id,
                                              const std::string& name) {
  if (track.started.contains(index)) return refuse(track.started_twice);
  // The id and name must be recorded before advance(), which may open the block at once and look
  // them up in block_start.
  track.started.emplace(index, std::make_pair(id, name));
  track.arguments.emplace(index, std::string());
  // Server tools leave this flag alone. terminal() passes it on to the body of message_delta.
  if (track.kind == BlockKind::ToolUse) tool_use_seen_ = true;
  track.block[index] = append_block(track.kind, index);
  Frames out;
  advance(out);
  return out;
}

FramesResult MessagesSseEncoder::tool_arguments_delta(ToolTrack& track, std::uint32_t index,
                                                      std::string_view fragment) {
  if (!track.started.contains(index)) return refuse(track.before_start);
  if (track.completed.contains(index)) return refuse(track.after_completion);
  // The whole text is kept apart from the block's buffer, which empties as it is sent, so that
  // tool_completed can compare all of it.
  track.arguments[index] += fragment;
  std::size_t position = track.block.at(index);
  if (auto ok = charge(fragment.size()); !ok) return common::unexpected(std::move(ok).error());
  blocks_[position].buffer += fragment;
  Frames out;
  advance(out);
  flush_open(out);
  return out;
}

FramesResult MessagesSseEncoder::tool_completed(ToolTrack& track, std::uint32_t index,
                                                const events::CompletedToolCall& call) {
  auto started = track.started.find(index);
  // An index that never started and one completed twice get the same refusal.
  if (started == track.started.end() || track.completed.contains(index)) return refuse(track.completion_omitted);
  // The completion repeats the id, name and full arguments, and all three must match exactly:
  // after the fragments {"a" and :1} only {"a":1} passes. Fragments may have been sent by now and
  // cannot be taken back, so a mismatch is refused.
  if (call.id != started->second.first || call.name != started->second.second ||
      call.arguments != track.arguments.at(index)) {
    return refuse(track.completion_changed);
  }
  track.completed.insert(index);
  Frames out;
  advance(out);
  return out;
}

FramesResult MessagesSseEncoder::server_tool_result(std::string_view result) {
  if (auto ok = charge(result.size()); !ok) return common::unexpected(std::move(ok).error());
  // The charge comes before the parse, so a result over the budget is refused unparsed. An invalid
  // one gives its bytes back, since it never reaches a block.
  if (!valid_json(result)) {
    discharge(result.size());
    return refuse("Messages server tool result was not valid JSON.");
  }
  std::size_t position = append_block(BlockKind::ServerToolResult, 0);
  blocks_[position].result = std::string(result);
  Frames out;
  advance(out);
  return out;
}

FramesResult MessagesSseEncoder::citation_delta(std::string_view citation) {
  // A citation belongs to the newest Text block, even if other blocks were queued after it. Once
  // that block is closed a valid citation is dropped and logged, but an invalid one still refuses
  // the stream.
  if (last_text_ && closed(*last_text_)) {
    if (!valid_json(citation)) return refuse("Messages citation was not valid JSON.");
    drop_late("citation", *last_text_, citation.size());
    return Frames{};
  }
  if (auto ok = charge(citation.size()); !ok) return common::unexpected(std::move(ok).error());
  if (!valid_json(citation)) {
    discharge(citation.size());
    return refuse("Messages citation was not valid JSON.");
  }
  // A recorded Text block is open or still queued at this point. If there has been no text yet, an
  // empty Text block is created to carry the citation.
  std::size_t position = last_text_ ? *last_text_ : append_block(BlockKind::Text, 0);
  blocks_[position].citations.emplace_back(citation);
  Frames out;
  advance(out);
  flush_open(out);
  return out;
}

FramesResult MessagesSseEncoder::displayed_thinking(const Event& event, std::string_view text) {
  // The joiner works across the deltas of one displayed block, so it starts afresh when the next
  // delta would begin a new one. The test must agree with the one in thinking_position.
  auto shown_block = last_thinking_.find(kDisplayedReasoningKey);
  if (shown_block == last_thinking_.end() || closed(shown_block->second)) reasoning_joiner_ = {};
  // Reasoning content is shown under either switch, the summary and text kinds only under
  // display_reasoning_. A delta hidden here has still been observed by carrier_ in feed().
  bool shown = event.kind() == EventKind::reasoning_content_delta ? display_reasoning_ || expose_reasoning_content_
                                                                   : display_reasoning_;
  if (!shown || text.empty()) return Frames{};
  std::optional<std::string> joined = reasoning_joiner_.delta(event, false);
  if (!joined) return Frames{};
  return thinking_delta(kDisplayedReasoningKey, *joined);
}

// start() and terminal() both pass their usage through here, so the counters annotate the opening
// and the closing usage alike.
boost::json::object MessagesSseEncoder::metered(boost::json::object usage) const {
  if (web_search_ && web_search_->usage_counter) web_search_->usage_counter->annotate(usage);
  if (tool_search_ && tool_search_->usage_counter) tool_search_->usage_counter->annotate(usage);
  return usage;
}

boost::json::object MessagesSseEncoder::start_usage() const {
  // Kept usage wins over the estimate, and zeros are used when there is neither, so message_start
  // has a usage object in all three cases.
  if (kept_usage_) return usage::messages_usage(kept_usage_);
  if (input_tokens_estimate_) return usage::usage_object(*input_tokens_estimate_, 0, 0, 1);
  return usage::usage_object(0, 0, 0, 0);
}

FramesResult MessagesSseEncoder::start() {
  if (started_) return refuse("Messages stream was started more than once.");
  // Must be set before the prelude below, because feed() refuses events until it is true.
  started_ = true;
  boost::json::object message;
  message["id"] = id_;
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = model_;
  message["content"] = boost::json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["usage"] = metered(start_usage());
  disclose_ignored_parameters(message, ignored_parameters_);

  Frames out;
  out.push_back(event_frame("message_start", boost::json::object{{"type", "message_start"}, {"message", std::move(message)}}));
  out.push_back(event_frame("ping", boost::json::object{{"type", "ping"}}));
  for (const auto* disclosure : {&web_search_, &tool_search_}) {
    if (!*disclosure) continue;
    for (const Event& e : (*disclosure)->prelude_events) {
      // Prelude events take the same path as provider events, so their blocks get the first
      // content indexes, and the last of them may still be open when start() returns.
      auto frames = feed(e);
      if (!frames) return frames;
      for (std::string& f : *frames) out.push_back(std::move(f));
    }
  }
  prelude_blocks_ = blocks_.size();
  return out;
}

FramesResult MessagesSseEncoder::feed(const Event& event) {
  if (!started_) return refuse("Messages stream must be started before provider events.");
  if (finished_) return refuse("Messages stream received an event after its terminal.");
  // The carrier observes an event before the switch, even one that yields no frames, because
  // terminal() later asks it for a candidate. It can also refuse the event.
  if (auto seen = carrier_.observe(event); !seen) return common::unexpected(std::move(seen).error());

  switch (event.kind()) {
    case EventKind::gemini_thought_part:
    case EventKind::provider_output_item_started:
    case EventKind::provider_output_item_completed:
    case EventKind::encrypted_reasoning:
    case EventKind::provider_text_annotation:
      return Frames{};
    case EventKind::text_delta:
      return text_delta(event.get_if<Event::TextDelta>()->text);
    case EventKind::provider_text_delta:
      return text_delta(event.get_if<Event::ProviderTextDelta>()->text);
    case EventKind::image:
      return common::unexpected(encode::image_output_unsupported());
    case EventKind::refusal_delta:
    case EventKind::provider_refusal_delta:
      // Nothing is sent yet; terminal() answers this flag with an error frame in place of the
      // closing frames.
      refusal_seen_ = true;
      return Frames{};
    case EventKind::choice_logprobs_delta:
      return refuse("Chat token probabilities cannot be projected on this surface.");
    case EventKind::provider_responses_logprobs:
      return refuse("Responses probability events cannot be projected on this surface.");
    case EventKind::reasoning_summary_delta:
      return displayed_thinking(event, event.get_if<Event::ReasoningSummaryDelta>()->text);
    case EventKind::reasoning_text_delta:
      return displayed_thinking(event, event.get_if<Event::ReasoningTextDelta>()->text);
    case EventKind::reasoning_content_delta:
      return displayed_thinking(event, event.get_if<Event::ReasoningContentDelta>()->text);
    case EventKind::thinking_delta: {
      const auto& e = *event.get_if<Event::ThinkingDelta>();
      return thinking_delta(e.index, e.text);
    }
    case EventKind::thinking_signature: {
      const auto& e = *event.get_if<Event::ThinkingSignature>();
      return thinking_signature(e.index, e.signature);
    }
    case EventKind::redacted_thinking:
      return redacted_thinking(event.get_if<Event::RedactedThinking>()->data);
    case EventKind::tool_call_started: {
      const auto& e = *event.get_if<Event::ToolCallStarted>();
      if (e.custom) return common::unexpected(custom_tool_call_unsupported());
      return tool_started(tools_, e.index, e.call_id, e.name);
    }
    case EventKind::tool_arguments_delta: {
      const auto& e = *event.get_if<Event::ToolArgumentsDelta>();
      return tool_arguments_delta(tools_, e.index, e.text);
    }
    case EventKind::tool_call_completed: {
      const auto& e = *event.get_if<Event::ToolCallCompleted>();
      if (e.call.custom) return common::unexpected(custom_tool_call_unsupported());
      return tool_completed(tools_, e.index, e.call);
    }
    case EventKind::server_tool_use_started: {
      const auto& e = *event.get_if<Event::ServerToolUseStarted>();
      return tool_started(server_tools_, e.index, e.call_id, e.name);
    }
    case EventKind::server_tool_arguments_delta: {
      const auto& e = *event.get_if<Event::ServerToolArgumentsDelta>();
      return tool_arguments_delta(server_tools_, e.index, e.text);
    }
    case EventKind::server_tool_use_completed: {
      const auto& e = *event.get_if<Event::ServerToolUseCompleted>();
      return tool_completed(server_tools_, e.index, e.call);
    }
    case EventKind::server_tool_result:
      return server_tool_result(event.get_if<Event::ServerToolResult>()->block);
    case EventKind::hosted_tool_item_started:
    case EventKind::hosted_tool_item_progress:
    case EventKind::hosted_tool_item_completed:
      return refuse("Messages cannot represent a provider-hosted Responses tool item.");
    case EventKind::text_block_started: {
      // An explicit start makes a new block even directly after another Text block. Text that
      // follows joins the new block, because it is now the last one.
      append_block(BlockKind::Text, 0);
      Frames out;
      advance(out);
      return out;
    }
    case EventKind::citation_delta:
      return citation_delta(event.get_if<Event::CitationDelta>()->citation);
    case EventKind::safeguard_results:
      safeguard_results_ = event.get_if<Event::SafeguardResults>()->results;
      return Frames{};
    case EventKind::usage: {
      const events::Usage& u = event.get_if<Event::Usage>()->usage;
      // Usage with only one of the two counts is ignored, so an earlier full one survives; a later
      // full one replaces it.
      if (u.input_tokens && u.output_tokens) kept_usage_ = u;
      return Frames{};
    }
    case EventKind::completed:
    case EventKind::incomplete:
    case EventKind::stop_sequence_matched:
    case EventKind::paused_turn:
      return terminal(event);
    case EventKind::failed:
      // The error frame ends the output: open and queued blocks get no further frames.
      finished_ = true;
      return Frames{error_frame(event.get_if<Event::Failed>()->failure)};
  }
  return Frames{};
}

FramesResult MessagesSseEncoder::terminal(const Event& event) {
  // Set before the returns below, so even a terminal that is refused ends the stream for feed().
  finished_ = true;
  if (refusal_seen_) return Frames{error_frame(dialects::refusal_failure())};
  Frames out;
  // An incomplete or paused turn skips this step and carries no sealed reasoning.
  if (event.kind() == EventKind::completed || event.kind() == EventKind::stop_sequence_matched) {
    auto candidate = carrier_.candidate();
    if (!candidate) return common::unexpected(std::move(candidate).error());
    if (candidate->has_value()) {
      // When the carrier reports a candidate, the owner must already have set the sealed text. It
      // is queued as a redacted_thinking block behind all other content.
      if (!sealed_reasoning_content_) return refuse("Messages reasoning content was not sealed by the gateway authority.");
      auto frames = redacted_thinking(*sealed_reasoning_content_);
      if (!frames) return frames;
      out = std::move(*frames);
    }
  }
  // With this flag advance() closes the open block, then opens, flushes and closes each queued
  // one, including tools that never completed. This puts the last content stop ahead of
  // message_delta.
  finishing_ = true;
  advance(out);
  boost::json::object delta;
  delta["type"] = "message_delta";
  delta["delta"] = terminal::message_delta_body(event, tool_use_seen_, safeguard_results_);
  delta["usage"] = metered(usage::messages_usage(kept_usage_));
  out.push_back(event_frame("message_delta", delta));
  out.push_back(event_frame("message_stop", boost::json::object{{"type", "message_stop"}}));
  return out;
}

}  // namespace encode_messages
