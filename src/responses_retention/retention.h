#pragma once
// The compact memory of one Responses output that the control plane keeps
// for a later `previous_response_id`: plain text, provider message and
// reasoning items, hosted tool items and completed tool calls, bounded by a
// byte budget past which everything bulky is released at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"

namespace responses_retention {

// Retained bytes above this overflow the retention (the value itself fits).
inline constexpr std::uint64_t kRetentionBudget = 67'108'864;

struct RetainedMessage {
  std::string item_id;
  std::string text;  // kept by the retention only
  bool done = false;
  std::optional<events::MessagePhase> phase;
  std::optional<events::ProviderOutputItemStatus> status;
  // Where the encoder keeps the text: the bytes its message held before the
  // item started, which are not remembered, then the lent text.
  std::size_t lent_from = 0;
  std::string_view lent;
};

struct RetainedReasoning {
  std::string item_id;
  std::string encrypted_content;
  bool done = false;
  std::optional<events::ProviderOutputItemStatus> status;
};

struct RetainedHostedItem {
  std::string item;  // JSON text, as the provider event carried it
};

struct RetainedToolCall {
  std::uint32_t output_index = 0;
  events::CompletedToolCall call;
  bool is_output_item = false;
};

// Owned by one request task; fed in output order, read once at the end.
class ResponsesRetention {
 public:
  // Who keeps the text of the text deltas and provider messages: the
  // retention, or the stream's encoder, fed the same events, which lends it
  // before the argument is built (so that a stream holds one copy of its
  // answer, not two). The text is charged to the budget either way.
  enum class TextKeeper : std::uint8_t { retention, encoder };

  ResponsesRetention() = default;
  explicit ResponsesRetention(TextKeeper keeper) : keeper_(keeper) {}

  // Records one event of the committed output. Never fails.
  void track(const events::Event& event);
  // For a retention whose encoder keeps the text: every text delta tracked,
  // and each provider message's text by its output index, valid until the
  // argument is built.
  void lend_text(std::string_view text, const std::function<std::string_view(std::uint32_t)>& message_text);

  std::string_view text() const { return keeper_ == TextKeeper::retention ? std::string_view(text_) : lent_; }
  std::string_view message_text(const RetainedMessage& message) const {
    return keeper_ == TextKeeper::retention ? std::string_view(message.text) : message.lent;
  }
  const std::vector<RetainedToolCall>& tool_calls() const { return tool_calls_; }
  const std::map<std::uint32_t, RetainedMessage>& messages() const { return messages_; }
  const std::map<std::uint32_t, RetainedReasoning>& reasoning() const { return reasoning_; }
  const std::map<std::uint32_t, RetainedHostedItem>& hosted_items() const { return hosted_items_; }
  const std::map<std::uint32_t, events::ProviderOutputItemStatus>& tool_item_statuses() const {
    return tool_item_statuses_;
  }
  std::uint64_t retained_bytes() const { return retained_bytes_; }
  bool refused() const { return refused_; }
  bool overflowed() const { return overflowed_; }

 private:
  void overflow();
  void record(const events::Event& event);
  void finish_open_items(events::ProviderOutputItemStatus status);

  TextKeeper keeper_ = TextKeeper::retention;
  std::string text_;
  std::string_view lent_;
  // Provider text the encoder kept for an item not started yet, by index.
  std::map<std::uint32_t, std::size_t> unstarted_text_;
  std::vector<RetainedToolCall> tool_calls_;
  std::map<std::uint32_t, RetainedMessage> messages_;
  std::set<std::uint32_t> started_tool_items_;
  std::set<std::uint32_t> completed_tool_items_;
  std::map<std::uint32_t, events::ProviderOutputItemStatus> tool_item_statuses_;
  std::map<std::uint32_t, RetainedReasoning> reasoning_;
  std::map<std::uint32_t, RetainedHostedItem> hosted_items_;
  std::uint64_t retained_bytes_ = 0;
  bool refused_ = false;
  bool overflowed_ = false;
};

// The compact JSON argument of the control plane's "remember" call, in room
// of exactly its size, and that size, measured without writing it.
std::string remember_argument(const std::string& request_id, const ResponsesRetention& retention,
                              const std::optional<std::string>& carrier);
std::uint64_t remember_argument_size(const std::string& request_id, const ResponsesRetention& retention,
                                     const std::optional<std::string>& carrier);

}  // namespace responses_retention
