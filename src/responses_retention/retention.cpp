#include "responses_retention/retention.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/saturating.h"
#include "jsonio/compact_json.h"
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

boost::json::value optional_text(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

boost::json::value status_json(const std::optional<ProviderOutputItemStatus>& status) {
  return status ? boost::json::value(events::name(*status)) : boost::json::value(nullptr);
}

boost::json::value phase_json(const std::optional<events::MessagePhase>& phase) {
  return phase ? boost::json::value(events::name(*phase)) : boost::json::value(nullptr);
}

// The stored item text as JSON; null when it does not parse.
boost::json::value hosted_item_json(const std::string& text) {
  auto parsed = jsonio::parse(text);
  return parsed ? std::move(parsed).value() : boost::json::value(nullptr);
}

}  // namespace

std::string remember_argument(const std::string& request_id, const ResponsesRetention& retention,
                              const std::optional<std::string>& carrier) {
  boost::json::array messages;
  for (const auto& [index, message] : retention.messages()) {
    messages.push_back(boost::json::object{{"output_index", index},
                                           {"item_id", message.item_id},
                                           {"text", retention.message_text(message)},
                                           {"status", status_json(message.status)},
                                           {"phase", phase_json(message.phase)}});
  }
  boost::json::array hosted;
  for (const auto& [index, item] : retention.hosted_items()) {
    hosted.push_back(boost::json::object{{"output_index", index}, {"item", hosted_item_json(item.item)}});
  }
  boost::json::array reasoning;
  for (const auto& [index, item] : retention.reasoning()) {
    if (item.encrypted_content.empty()) continue;
    reasoning.push_back(boost::json::object{{"output_index", index},
                                            {"item_id", item.item_id},
                                            {"encrypted_content", item.encrypted_content},
                                            {"status", status_json(item.status)}});
  }
  boost::json::array calls;
  for (const auto& entry : retention.tool_calls()) {
    const events::CompletedToolCall& call = entry.call;
    calls.push_back(boost::json::object{
        {"output_index", entry.is_output_item ? boost::json::value(entry.output_index) : boost::json::value(nullptr)},
        {"item_id", optional_text(call.item_id)},
        {"call_id", call.id},
        {"name", call.name},
        {"namespace", optional_text(call.tool_namespace)},
        {"caller", call.caller ? *call.caller : boost::json::value(nullptr)},
        {"arguments", call.arguments},
        {"status", status_json(call.status)},
        {"custom", call.custom}});
  }
  boost::json::object argument;
  argument["request_id"] = request_id;
  argument["text"] = retention.text();
  argument["message_outputs"] = std::move(messages);
  argument["refusal"] = retention.refused();
  argument["reasoning_content_carrier"] = optional_text(carrier);
  argument["hosted_items"] = std::move(hosted);
  argument["encrypted_reasoning"] = std::move(reasoning);
  argument["tool_calls"] = std::move(calls);
  return jsonio::compact_json(argument);
}

}  // namespace responses_retention
