#pragma once
// The Anthropic messages SSE encoder: internal events of one committed
// attempt become message_start, ping, content blocks, message_delta and
// message_stop, or one error frame in their place. It follows the stream
// encoder contract of the chat encoder (encode/chat_sse.h).
//
// Providers interleave the parts of several blocks; the protocol allows one
// open block at a time. Blocks are therefore queued in arrival order and
// released strictly in that order, at most one open; bytes for blocks behind
// the open one are held under a 64 MiB budget.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "encode/frames.h"
#include "encode/gateway_tools.h"
#include "encode/reasoning_carrier.h"
#include "events/event.h"
#include "events/usage.h"
#include "reasoning_display/joiner.h"

namespace encode_messages {

using encode::Frames;
using encode::FramesResult;

enum class BlockKind : std::uint8_t { Text, ToolUse, Thinking, RedactedThinking, ServerToolUse, ServerToolResult };

// The provider block key of the thinking block that shows displayed reasoning.
inline constexpr std::uint32_t kDisplayedReasoningKey = 4294967295u;
inline constexpr std::uint64_t kBufferedBytesLimit = 64ull * 1024 * 1024;

// One content block, queued until released; released blocks keep their place
// with emptied buffers.
struct PendingBlock {
  std::string buffer;                  // text, argument JSON or thinking text not yet emitted
  std::string signature;               // thinking signature, emitted when the block closes
  std::vector<std::string> citations;  // citation JSON texts not yet emitted
  std::optional<std::string> data;     // redacted-thinking data, taken when the block opens
  std::optional<std::string> result;   // server-tool result JSON text, taken when the block opens
  std::optional<std::uint32_t> index;  // content index, assigned on release
  BlockKind kind = BlockKind::Text;
  std::uint32_t key = 0;  // provider tool or thinking block index
};

class MessagesSseEncoder {
 public:
  static MessagesSseEncoder new_with_ignored(std::string_view seed, std::string model,
                                             std::vector<std::string> ignored_parameters);

  // Set by the owner before `start`.
  void set_input_tokens_estimate(std::optional<std::uint64_t> estimate) { input_tokens_estimate_ = estimate; }
  void set_kept_usage(std::optional<events::Usage> usage) { kept_usage_ = std::move(usage); }
  void set_display_reasoning(bool on) { display_reasoning_ = on; }
  void set_expose_reasoning_content(bool on) { expose_reasoning_content_ = on; }
  void set_web_search(std::optional<encode::MessagesDisclosure> web_search) { web_search_ = std::move(web_search); }
  void set_tool_search(std::optional<encode::MessagesDisclosure> tool_search) {
    tool_search_ = std::move(tool_search);
  }
  // Set by the owner before a `completed` or stop-sequence terminal.
  void set_sealed_reasoning_content(std::string sealed) { sealed_reasoning_content_ = std::move(sealed); }
  const encode::ReasoningCarrierState& carrier() const { return carrier_; }

  FramesResult start();
  FramesResult feed(const events::Event& event);

  const std::string& id() const { return id_; }
  // Blocks the gateway's own disclosure queued during `start`.
  std::uint64_t prelude_blocks() const { return prelude_blocks_; }
  std::size_t block_count() const { return blocks_.size(); }
  std::uint64_t buffered_bytes() const { return buffered_bytes_; }
  bool finished() const { return finished_; }

 private:
  // Provider tool calls or provider server tools: their block kind, their
  // refusal texts and what was received of them.
  struct ToolTrack {
    BlockKind kind = BlockKind::ToolUse;
    std::string_view started_twice;
    std::string_view before_start;
    std::string_view after_completion;
    std::string_view completion_omitted;
    std::string_view completion_changed;
    std::map<std::uint32_t, std::pair<std::string, std::string>> started;  // id, name
    std::map<std::uint32_t, std::string> arguments;                         // all bytes received
    std::set<std::uint32_t> completed;
    std::map<std::uint32_t, std::size_t> block;  // position of the call's block
  };
  MessagesSseEncoder() = default;

  encode::Checked charge(std::uint64_t bytes);
  void discharge(std::uint64_t bytes);
  bool closed(std::size_t position) const;
  void drop_late(std::string_view part, std::size_t position, std::uint64_t bytes);
  std::size_t append_block(BlockKind kind, std::uint32_t key);

  void advance(Frames& out);
  void flush_open(Frames& out);
  void flush_citations(PendingBlock& block, Frames& out);
  std::string block_start(PendingBlock& block);

  FramesResult text_delta(std::string_view text);
  std::size_t thinking_position(std::uint32_t key);
  FramesResult thinking_delta(std::uint32_t key, std::string_view text);
  FramesResult thinking_signature(std::uint32_t key, std::string_view signature);
  FramesResult redacted_thinking(std::string_view data);
  FramesResult tool_started(ToolTrack& track, std::uint32_t index, const std::string& id, const std::string& name);
  FramesResult tool_arguments_delta(ToolTrack& track, std::uint32_t index, std::string_view fragment);
  FramesResult tool_completed(ToolTrack& track, std::uint32_t index, const events::CompletedToolCall& call);
  FramesResult server_tool_result(std::string_view result);
  FramesResult citation_delta(std::string_view citation);
  FramesResult displayed_thinking(const events::Event& event, std::string_view text);
  FramesResult terminal(const events::Event& event);
  boost::json::object metered(boost::json::object usage) const;
  boost::json::object start_usage() const;

  std::string id_;
  std::string model_;
  std::vector<std::string> ignored_parameters_;
  std::optional<std::uint64_t> input_tokens_estimate_;
  std::optional<events::Usage> kept_usage_;

  std::vector<PendingBlock> blocks_;
  std::size_t cursor_ = 0;
  std::optional<std::size_t> open_;
  std::uint32_t next_index_ = 0;
  std::uint64_t buffered_bytes_ = 0;
  std::optional<std::size_t> last_text_;                 // position of the last Text block
  std::map<std::uint32_t, std::size_t> last_thinking_;  // key -> position of its last Thinking block

  ToolTrack tools_;
  ToolTrack server_tools_;

  encode::ReasoningCarrierState carrier_{encode::CallProtocol::messages};
  std::optional<std::string> sealed_reasoning_content_;
  std::optional<encode::MessagesDisclosure> web_search_;
  std::optional<encode::MessagesDisclosure> tool_search_;
  std::optional<boost::json::value> safeguard_results_;
  reasoning_display::DisplayJoiner reasoning_joiner_;
  bool display_reasoning_ = false;
  bool expose_reasoning_content_ = false;
  std::uint64_t prelude_blocks_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool finishing_ = false;
  bool tool_use_seen_ = false;
  bool refusal_seen_ = false;
};

}  // namespace encode_messages
