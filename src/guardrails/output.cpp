#include "guardrails/output.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/record.h"

namespace guardrails {

namespace {

using events::Event;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

boost::json::object projection_object(const Completion& c) {
  boost::json::object o;
  o["text"] = c.text;
  o["refusal"] = c.refusal;
  boost::json::array calls;
  for (const ToolCall& call : c.tool_calls) {
    boost::json::object t;
    t["call_id"] = call.call_id;
    t["name"] = call.name;
    t["arguments"] = call.arguments;
    calls.push_back(std::move(t));
  }
  o["tool_calls"] = std::move(calls);
  boost::json::array content;
  for (const std::string& text : c.content) content.push_back(boost::json::string(text));
  o["content"] = std::move(content);
  return o;
}

const jsonio::Record<OutputDecision>& decision_record() {
  static const jsonio::Record<OutputDecision> kRecord(
      "OutputDecision", {
                            jsonio::required("action", &OutputDecision::action),
                            jsonio::optional("replacement_text", &OutputDecision::replacement_text),
                            jsonio::optional("failure", &OutputDecision::failure),
                        },
      {.object_only = true});
  return kRecord;
}

Event replacement_event(const std::string& text) { return Event(Event::TextDelta{text}); }

}  // namespace

namespace {

// Walks what a projection holds of `events`, in order: `text` for the
// answer's text, `refusal` and `reasoning` for theirs, `call` for each tool
// call and `content` for each other item inspected. One walk for the
// projection itself and for counting its bytes before it is made.
template <class Sink>
void project(const std::vector<Event>& events, Sink& sink) {
  for (const Event& e : events) {
    std::visit(Overloaded{
                   [&](const Event::TextDelta& v) { sink.text(v.text); },
                   [&](const Event::ProviderTextDelta& v) { sink.text(v.text); },
                   [&](const Event::RefusalDelta& v) { sink.refusal(v.text); },
                   [&](const Event::ProviderRefusalDelta& v) { sink.refusal(v.text); },
                   [&](const Event::ToolCallCompleted& v) { sink.call(v.call); },
                   [&](const Event::ServerToolUseCompleted& v) { sink.call(v.call); },
                   [&](const Event::ServerToolResult& v) { sink.content(v.block); },
                   [&](const Event::HostedToolItemStarted& v) { sink.content(v.item); },
                   [&](const Event::HostedToolItemProgress& v) { sink.content(v.payload); },
                   [&](const Event::HostedToolItemCompleted& v) { sink.content(v.item); },
                   [&](const Event::ProviderTextAnnotation& v) { sink.content(v.annotation); },
                   [&](const Event::CitationDelta& v) { sink.content(v.citation); },
                   [&](const Event::ReasoningSummaryDelta& v) { sink.reasoning(v.text); },
                   [&](const Event::ThinkingDelta& v) { sink.reasoning(v.text); },
                   [&](const Event::ReasoningTextDelta& v) { sink.reasoning(v.text); },
                   [&](const Event::ReasoningContentDelta& v) { sink.reasoning(v.text); },
                   [](const auto&) {},
               },
               e.value());
  }
}

}  // namespace

Completion projection(const std::vector<Event>& events) {
  struct Built {
    Completion c;
    std::string refusal_text;
    std::string reasoning_text;
    void text(const std::string& t) { c.text += t; }
    void refusal(const std::string& t) { c.refusal = true, refusal_text += t; }
    void call(const events::CompletedToolCall& v) { c.tool_calls.push_back({v.id, v.name, v.arguments}); }
    void content(const std::string& item) { c.content.push_back(item); }
    void reasoning(const std::string& t) { reasoning_text += t; }
  } built;
  project(events, built);
  Completion& c = built.c;
  if (!built.refusal_text.empty()) c.content.push_back(std::move(built.refusal_text));
  if (!built.reasoning_text.empty()) c.content.push_back(std::move(built.reasoning_text));
  return c;
}

std::size_t scanned_bytes(const std::vector<Event>& events) {
  struct Counted {
    std::size_t bytes = 0;
    void text(const std::string& t) { bytes += t.size(); }
    void refusal(const std::string& t) { bytes += t.size(); }
    void call(const events::CompletedToolCall& v) { bytes += v.arguments.size(); }
    void content(const std::string& item) { bytes += item.size(); }
    void reasoning(const std::string& t) { bytes += t.size(); }
  } counted;
  project(events, counted);
  return counted.bytes;
}

std::size_t projection_size(const Completion& completion) {
  return jsonio::compact_json_size(projection_object(completion));
}

std::string output_argument(std::string_view request_id, const std::vector<Event>& events) {
  boost::json::object o;
  o["request_id"] = request_id;
  for (auto& member : projection_object(projection(events))) o[member.key()] = std::move(member.value());
  return jsonio::compact_json(o);
}

std::vector<Event> apply_text_replacement(const std::vector<Event>& events, const std::string& replacement) {
  std::vector<Event> out;
  bool inserted = false;
  auto insert_once = [&] {
    if (!inserted) out.push_back(replacement_event(replacement));
    inserted = true;
  };
  for (const Event& e : events) {
    switch (e.kind()) {
      case events::EventKind::text_delta:
      case events::EventKind::provider_text_delta:
        insert_once();
        break;
      case events::EventKind::refusal_delta:
      case events::EventKind::choice_logprobs_delta:
      case events::EventKind::provider_responses_logprobs:
      case events::EventKind::provider_refusal_delta:
      case events::EventKind::provider_output_item_started:
      case events::EventKind::provider_output_item_completed:
      case events::EventKind::reasoning_summary_delta:
      case events::EventKind::thinking_delta:
      case events::EventKind::thinking_signature:
      case events::EventKind::redacted_thinking:
      case events::EventKind::encrypted_reasoning:
      case events::EventKind::reasoning_text_delta:
      case events::EventKind::reasoning_content_delta:
      case events::EventKind::server_tool_use_started:
      case events::EventKind::server_tool_arguments_delta:
      case events::EventKind::server_tool_use_completed:
      case events::EventKind::server_tool_result:
      case events::EventKind::hosted_tool_item_started:
      case events::EventKind::hosted_tool_item_progress:
      case events::EventKind::hosted_tool_item_completed:
      case events::EventKind::provider_text_annotation:
      case events::EventKind::text_block_started:
      case events::EventKind::citation_delta:
        break;
      case events::EventKind::completed:
      case events::EventKind::incomplete:
      case events::EventKind::stop_sequence_matched:
      case events::EventKind::paused_turn:
        insert_once();
        out.push_back(e);
        break;
      case events::EventKind::failed:
        insert_once();
        if (e.get_if<Event::Failed>()->failure.failure_class == errors::FailureClass::refusal) {
          out.push_back(Event(Event::Completed{}));
        } else {
          out.push_back(e);
        }
        break;
      default:
        out.push_back(e);
        break;
    }
  }
  return out;
}

jsonio::Result<OutputDecision> parse_output_decision(std::string_view text) {
  return decision_record().parse(text);
}

errors::Failure decision_failure(const OutputDecision& decision) {
  if (decision.failure) return *decision.failure;
  return decision.action == "block" ? plan::block_failure() : plan::error_failure();
}

errors::Failure closed_failure() { return plan::error_failure(); }

}  // namespace guardrails

namespace guardrails::plan {

errors::Failure block_failure() {
  return errors::Failure::make(errors::FailureClass::guardrail, "The request was blocked by a gateway guardrail.");
}

errors::Failure error_failure() {
  return errors::Failure::make(errors::FailureClass::guardrail,
                               "A gateway guardrail could not complete this request.");
}

}  // namespace guardrails::plan
