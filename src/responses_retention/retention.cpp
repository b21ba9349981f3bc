#include "responses_retention/retention.h"

#include <algorithm>
#include <charconv>

#include "common/saturating.h"
#include "common/string_room.h"
#include "jsonio/compact_json_writer.h"
#include "jsonio/reader.h"
#include "relay/retained_bytes.h"

namespace responses_retention {

using events::Event;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;

void ResponsesRetention::track(const Event& event) {
  if (overflowed_) return;
  retained_bytes_ = common::saturating_add(retained_bytes_, relay::event_retained_bytes(event));
  if (retained_bytes_ > kRetentionBudget) {
    overflow();
    return;
  }
  record(event);
}

// Releases every bulky member at once; the tool-item tables and the refusal
// are small and stay.
void ResponsesRetention::overflow() {
  overflowed_ = true;
  // Assigned empty, not cleared: clearing would keep the capacity.
  text_ = std::string();
  lent_ = {};
  tool_calls_ = std::vector<RetainedToolCall>();
  messages_.clear();
  unstarted_text_.clear();
  reasoning_.clear();
  hosted_items_.clear();
}

void ResponsesRetention::record(const Event& event) {
  if (const auto* e = event.get_if<Event::TextDelta>()) {
    if (keeper_ == TextKeeper::retention) text_ += e->text;
  } else if (const auto* e = event.get_if<Event::ToolCallCompleted>()) {
    RetainedToolCall entry{e->index, e->call, started_tool_items_.contains(e->index)};
    if (!entry.call.status) {
      if (auto it = tool_item_statuses_.find(e->index); it != tool_item_statuses_.end()) {
        entry.call.status = it->second;
      }
    }
    tool_calls_.push_back(std::move(entry));
  } else if (event.is<Event::RefusalDelta>() || event.is<Event::ProviderRefusalDelta>()) {
    refused_ = true;
  } else if (const auto* e = event.get_if<Event::ProviderTextDelta>()) {
    auto it = messages_.find(e->output_index);
    if (keeper_ == TextKeeper::encoder) {
      if (it == messages_.end()) unstarted_text_[e->output_index] += e->text.size();
    } else if (it != messages_.end()) {
      it->second.text += e->text;
    }
  } else if (const auto* e = event.get_if<Event::ProviderOutputItemStarted>()) {
    switch (e->kind) {
      case ProviderOutputItemKind::message:
        if (e->item_id) {
          auto unstarted = unstarted_text_.find(e->output_index);
          const std::size_t before = unstarted == unstarted_text_.end() ? 0 : unstarted->second;
          messages_[e->output_index] = RetainedMessage{*e->item_id, {}, false, e->phase, e->status, before, {}};
        }
        break;
      case ProviderOutputItemKind::reasoning:
        if (e->item_id) reasoning_[e->output_index] = RetainedReasoning{*e->item_id, {}, false, e->status};
        break;
      case ProviderOutputItemKind::function_call:
      case ProviderOutputItemKind::custom_tool_call:
        started_tool_items_.insert(e->output_index);
        if (e->status) tool_item_statuses_[e->output_index] = *e->status;
        break;
    }
  } else if (const auto* e = event.get_if<Event::ProviderOutputItemCompleted>()) {
    switch (e->kind) {
      case ProviderOutputItemKind::message:
        if (auto it = messages_.find(e->output_index); it != messages_.end()) {
          if (e->status) it->second.status = e->status;
          if (e->phase) it->second.phase = e->phase;
          it->second.done = true;
        }
        break;
      case ProviderOutputItemKind::reasoning:
        if (auto it = reasoning_.find(e->output_index); it != reasoning_.end()) {
          if (e->status) it->second.status = e->status;
          it->second.done = true;
        }
        break;
      // A call the provider completed stays completed whatever the output's
      // final status: it is remembered as the provider finished it.
      case ProviderOutputItemKind::function_call:
      case ProviderOutputItemKind::custom_tool_call:
        completed_tool_items_.insert(e->output_index);
        if (e->status) tool_item_statuses_[e->output_index] = *e->status;
        break;
    }
  } else if (const auto* e = event.get_if<Event::EncryptedReasoning>()) {
    RetainedReasoning& item = reasoning_[e->output_index];
    item.item_id = e->item_id;
    item.encrypted_content = e->encrypted_content;
  } else if (const auto* e = event.get_if<Event::HostedToolItemStarted>()) {
    hosted_items_[e->output_index] = RetainedHostedItem{e->item};
  } else if (const auto* e = event.get_if<Event::HostedToolItemCompleted>()) {
    hosted_items_[e->output_index] = RetainedHostedItem{e->item};
  } else if (event.is<Event::Completed>() || event.is<Event::StopSequenceMatched>()) {
    finish_open_items(ProviderOutputItemStatus::completed);
  } else if (event.is<Event::Incomplete>() || event.is<Event::Failed>()) {
    finish_open_items(ProviderOutputItemStatus::incomplete);
  }
}

void ResponsesRetention::lend_text(std::string_view text,
                                   const std::function<std::string_view(std::uint32_t)>& message_text) {
  if (keeper_ != TextKeeper::encoder || overflowed_) return;
  lent_ = text;
  for (auto& [index, message] : messages_) {
    const std::string_view kept = message_text(index);
    message.lent = kept.substr(std::min(message.lent_from, kept.size()));
  }
}

void ResponsesRetention::finish_open_items(ProviderOutputItemStatus status) {
  for (auto& [index, message] : messages_) {
    if (!message.done) {
      message.status = status;
      message.done = true;
    }
  }
  for (auto& [index, item] : reasoning_) {
    if (!item.done) {
      item.status = status;
      item.done = true;
    }
  }
  for (std::uint32_t index : started_tool_items_) {
    if (!completed_tool_items_.contains(index)) tool_item_statuses_[index] = status;
  }
  for (auto& entry : tool_calls_) {
    if (!entry.is_output_item) continue;
    if (entry.call.status && *entry.call.status != ProviderOutputItemStatus::in_progress) continue;
    auto it = tool_item_statuses_.find(entry.output_index);
    entry.call.status =
        it == tool_item_statuses_.end() ? std::nullopt : std::optional<ProviderOutputItemStatus>(it->second);
  }
}

namespace {

using jsonio::detail::write_string;
using jsonio::detail::write_value;

// The argument written straight from the retention, so that its texts are
// copied once, into the argument: a tree of it would hold them once more.
template <class Sink>
class ArgumentWriter {
 public:
  explicit ArgumentWriter(Sink& sink) : sink_(sink) {}

  void write(const std::string& request_id, const ResponsesRetention& retention,
             const std::optional<std::string>& carrier) {
    sink_.put('{');
    key("request_id", true);
    write_string(sink_, request_id);
    key("text");
    write_string(sink_, retention.text());
    key("message_outputs");
    list(retention.messages(), [&](const auto& entry) {
      const auto& [index, message] = entry;
      key("output_index", true);
      number(index);
      key("item_id");
      write_string(sink_, message.item_id);
      key("text");
      write_string(sink_, retention.message_text(message));
      key("status");
      status(message.status);
      key("phase");
      if (message.phase) write_string(sink_, events::name(*message.phase));
      else null();
    });
    key("refusal");
    boolean(retention.refused());
    key("reasoning_content_carrier");
    optional_text(carrier);
    key("hosted_items");
    list(retention.hosted_items(), [&](const auto& entry) {
      key("output_index", true);
      number(entry.first);
      key("item");
      // The stored text parsed, null when it does not parse.
      auto parsed = jsonio::parse(entry.second.item);
      if (parsed) write_value(sink_, *parsed);
      else null();
    });
    key("encrypted_reasoning");
    // Only reasoning that carries encrypted content.
    list(retention.reasoning(), [&](const auto& entry) {
      const auto& [index, item] = entry;
      key("output_index", true);
      number(index);
      key("item_id");
      write_string(sink_, item.item_id);
      key("encrypted_content");
      write_string(sink_, item.encrypted_content);
      key("status");
      status(item.status);
    }, [](const auto& entry) { return !entry.second.encrypted_content.empty(); });
    key("tool_calls");
    list(retention.tool_calls(), [&](const RetainedToolCall& entry) {
      const events::CompletedToolCall& call = entry.call;
      key("output_index", true);
      if (entry.is_output_item) number(entry.output_index);
      else null();
      key("item_id");
      optional_text(call.item_id);
      key("call_id");
      write_string(sink_, call.id);
      key("name");
      write_string(sink_, call.name);
      key("namespace");
      optional_text(call.tool_namespace);
      key("caller");
      if (call.caller) write_value(sink_, *call.caller);
      else null();
      key("arguments");
      write_string(sink_, call.arguments);
      key("status");
      status(call.status);
      key("custom");
      boolean(call.custom);
    });
    sink_.put('}');
  }

 private:
  void key(std::string_view name, bool first = false) {
    if (!first) sink_.put(',');
    write_string(sink_, name);
    sink_.put(':');
  }
  void null() { sink_.append("null", 4); }
  void boolean(bool b) {
    if (b) sink_.append("true", 4);
    else sink_.append("false", 5);
  }
  void number(std::uint32_t n) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    sink_.append(buf, static_cast<std::size_t>(end - buf));
  }
  void optional_text(const std::optional<std::string>& text) {
    if (text) write_string(sink_, *text);
    else null();
  }
  void status(const std::optional<ProviderOutputItemStatus>& s) {
    if (s) write_string(sink_, events::name(*s));
    else null();
  }
  // An array of one object per entry of `range` that `shown` keeps, in its
  // order, its members written by `members`.
  template <class Range, class Members, class Shown = bool (*)(const typename Range::value_type&)>
  void list(const Range& range, Members members,
            Shown shown = [](const typename Range::value_type&) { return true; }) {
    sink_.put('[');
    bool first = true;
    for (const auto& entry : range) {
      if (!shown(entry)) continue;
      if (!first) sink_.put(',');
      first = false;
      sink_.put('{');
      members(entry);
      sink_.put('}');
    }
    sink_.put(']');
  }

  Sink& sink_;
};

}  // namespace

std::uint64_t remember_argument_size(const std::string& request_id, const ResponsesRetention& retention,
                                     const std::optional<std::string>& carrier) {
  jsonio::detail::CountSink sink;
  ArgumentWriter<jsonio::detail::CountSink>(sink).write(request_id, retention, carrier);
  return sink.n;
}

std::string remember_argument(const std::string& request_id, const ResponsesRetention& retention,
                              const std::optional<std::string>& carrier) {
  // Room of exactly its size: it holds the answer's whole text.
  std::string out;
  common::reserve_exactly(out, remember_argument_size(request_id, retention, carrier));
  jsonio::detail::StringSink sink{out};
  ArgumentWriter<jsonio::detail::StringSink>(sink).write(request_id, retention, carrier);
  return out;
}

}  // namespace responses_retention
