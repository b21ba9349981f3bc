/*
 * Answers delivery's questions about one collector record. absorb comes first when a raw wire
 * response exists: it decodes the transport and the response, cuts the request's secrets from them
 * and from the provider's members, and drops logprobs that no longer belong. The const methods
 * then either lend views into the record or build fresh values, some by running the record's own
 * writer and parsing its output. Lent views stay valid only while the adapter lives and its record
 * is not changed.
 */
#include "capture/link/record_adapter.h"

#include <limits>

#include "capture/budget/encode/limited.h"
#include "capture/logprobs/align.h"
#include "capture/projection/captured_response.h"
#include "capture/record/writer.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace capture::link {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// One member written by the record's own writer, read back as a value.
template <class Write>
std::optional<boost::json::value> member_value(std::string_view key, Write&& write) {
  // The member is written as an object of its own, for example {"metrics": ...}, then parsed and
  // looked up by key. A failed write, a failed parse and a missing key all give nullopt.
  budget::encode::Limited out(kUnlimited);
  record::MemberWriter w(out);
  if (!w.open() || !write(w) || !w.close()) return std::nullopt;
  auto parsed = jsonio::parse(out.bytes());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* found = parsed->as_object().if_contains(key);
  if (!found) return std::nullopt;
  // Copied out, because `parsed` owns the value and ends with this call.
  return *found;
}

// The tokens of a logprob list, read as one text: a value the model spelled
// over several tokens is cut from them as from streamed text.
void scrub_tokens(const relay::Secrets& secrets, std::vector<::logprobs::TokenLogprob>& tokens) {
  // One scrub reads all the tokens in order, and no token is changed until the whole list has been
  // read, since a match may end in a later token than it began.
  relay::Scrub scrub(secrets);
  std::vector<relay::Cut> cuts;
  for (const auto& t : tokens) scrub.read_plain(t.token, "", cuts);
  relay::sort_cuts(cuts);
  relay::apply_each(cuts, [&](std::uint32_t i) -> std::string& { return tokens[i].token; });
}

// What the provider produced beside the answer, as the record keeps it:
// the request's secrets cut where it spells them, every other byte kept.
void scrub_provider_members(const relay::Secrets& secrets, record::Record& r) {
  if (secrets.empty()) return;
  auto json_text = [&](std::optional<std::string>& text) {
    if (!text) return;
    if (auto scrubbed = secrets.scrubbed_json(*text)) text = std::move(*scrubbed);
  };
  json_text(r.provider_tool_calls_json);
  json_text(r.provider_reasoning_source_json);
  json_text(r.gemini_thought_parts_source_json);
  if (r.provider_reasoning) {
    if (auto scrubbed = secrets.scrubbed_text(*r.provider_reasoning)) r.provider_reasoning = std::move(*scrubbed);
  }
  if (!r.gemini_thought_parts.empty()) {
    // A null part is written as the text "null" to hold its place, so that parts[i] and
    // gemini_thought_parts[i] keep meaning the same part.
    std::vector<std::string> parts;
    parts.reserve(r.gemini_thought_parts.size());
    for (const auto& part : r.gemini_thought_parts) parts.push_back(part ? jsonio::compact_json(*part) : "null");
    if (secrets.scrub_all(parts)) {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // Placeholders and parts whose text did not change keep their pointer. A changed part gets
        // a new value, because the old one is shared and const.
        if (!r.gemini_thought_parts[i] || parts[i] == jsonio::compact_json(*r.gemini_thought_parts[i])) continue;
        if (auto parsed = jsonio::parse(parts[i])) {
          r.gemini_thought_parts[i] = std::make_shared<const boost::json::value>(std::move(parsed).value());
        }
      }
    }
  }
  if (r.provider_logprobs) {
    scrub_tokens(secrets, r.provider_logprobs->content);
    scrub_tokens(secrets, r.provider_logprobs->refusal);
  }
}

const boost::json::value& null_value() {
  // Static because context() returns a reference, which must outlive the call.
  static const boost::json::value null;
  return null;
}

delivery::Projection projection_of(projection::CapturedResponse&& captured) {
  delivery::Projection p;
  // Both flags are read before take_value, which consumes `captured`.
  p.completed = captured.completed;
  p.ended_without_error = captured.succeeded;
  p.response = std::move(captured).take_value();
  return p;
}

}  // namespace

RecordAdapter::RecordAdapter(record::Record record) : record_(std::move(record)) {
  scope_.organization_id = record_.request.scope.organization_id;
  scope_.identity_id = record_.request.scope.identity_id;
  scope_.application_id = record_.request.scope.application_id;
}

void RecordAdapter::absorb(std::unique_ptr<delivery::WireResponse> wire,
                           std::optional<std::uint64_t> relay_body_threshold) {
  // A null pointer or another kind of wire response leaves the record exactly as it was.
  auto* adapter = dynamic_cast<WireAdapter*>(wire.get());
  if (!adapter) return;
  response::WireResponse raw = std::move(*adapter).take();
  // Taken before `raw` is consumed by decode; response() lends it out later with a spilled body.
  read_back_ = raw.read_back_room();
  // A body from before is cleared here, and only an oversized relay body sets it again below.
  record_.wire_request_body.reset();
  // The values removed from the request: its context's, and the relayed
  // exchange's below.
  secrets_ = relay::Secrets{};
  if (record_.request.secrets) secrets_.add_all(*record_.request.secrets);
  if (raw.relay) {
    relay::Relay relay = std::move(*raw.relay);
    raw.relay.reset();
    std::optional<std::string> set_aside;
    // Only a body strictly over the threshold is set aside: at 1000, a body of 1000 bytes stays in
    // the transport and one of 1001 is moved out. Without a threshold it stays whatever its size.
    if (relay_body_threshold && relay.body.size() > *relay_body_threshold) {
      set_aside = std::move(relay.body);
      // A moved-from string has no specified content, so it is cleared to make sure decode sees an
      // empty body.
      relay.body.clear();
      // Stored apart from the transport, and by the same rule.
      relay::redact_body(*set_aside, secrets_);
    }
    boost::json::value transport = std::move(relay).decode(secrets_);
    if (set_aside) {
      // The transport then shows a JSON body that is null, in place of what decode made of the
      // emptied one. The real body goes into wire_request_body even if the transport has no such
      // object.
      if (auto* object = transport.if_object()) {
        if (auto* request = object->if_contains("wire_request"); request && request->is_object()) {
          request->as_object()["body_kind"] = "json";
          request->as_object()["body"] = nullptr;
        }
      }
      record_.wire_request_body = std::move(set_aside);
    }
    record_.transport = std::move(transport);
  } else {
    record_.transport.reset();
  }
  // Decoded after the relay, so that the values the relay adds to secrets_ are cut from the
  // response as well.
  record_.response = std::move(raw).decode(secrets_);
  // Reasoning and tool calls describe an answer, so they go when none could be decoded.
  if (!record_.response) {
    record_.provider_reasoning.reset();
    record_.provider_reasoning_source_json.reset();
    record_.provider_tool_calls_json.reset();
  }
  scrub_provider_members(secrets_, record_);
  // The wire is decoded by now, hence false: logprobs go unless the response is a clean success.
  logprobs::align_with_response(record_, false);
}

// Sets the logprobs aside so that the record can be serialized without them;
// restore_provider_logprobs puts them back. The reset is needed because a moved-from optional
// still counts as holding a value.
void RecordAdapter::withhold_provider_logprobs() {
  if (record_.provider_logprobs) {
    withheld_ = std::move(record_.provider_logprobs);
    record_.provider_logprobs.reset();
  }
}

void RecordAdapter::restore_provider_logprobs() {
  // With nothing withheld the record's own slot is left alone, so calling this without a withhold
  // does no harm.
  if (withheld_) {
    record_.provider_logprobs = std::move(withheld_);
    withheld_.reset();
  }
}

std::optional<std::string> RecordAdapter::serialize_update(std::uint64_t limit, bool update) const {
  budget::encode::Limited out(limit);
  // A write that fails under `limit` gives nullopt, never a partial text.
  if (!record_.serialize_update(out, update)) return std::nullopt;
  return out.take();
}

delivery::Protocol RecordAdapter::protocol() const {
  switch (record_.request.protocol) {
    case record::Protocol::chat_completions: return delivery::Protocol::chat_completions;
    case record::Protocol::responses: return delivery::Protocol::responses;
    case record::Protocol::messages: return delivery::Protocol::messages;
  }
  // Reached only by a value outside the three cases above.
  return delivery::Protocol::chat_completions;
}

std::optional<std::string_view> RecordAdapter::model_id() const {
  if (!record_.request.model_id) return std::nullopt;
  return std::string_view(*record_.request.model_id);
}

std::optional<std::string_view> RecordAdapter::deployment_id() const {
  if (!record_.deployment_id) return std::nullopt;
  return std::string_view(*record_.deployment_id);
}

const boost::json::value& RecordAdapter::context() const {
  // A record without a context reads as JSON null, so callers get a valid reference either way.
  return record_.request.context ? *record_.request.context : null_value();
}

delivery::ResponseView RecordAdapter::response() const {
  delivery::ResponseView view;
  // Without a response the view keeps its defaults.
  if (!record_.response) return view;
  if (const auto* json = std::get_if<record::Response::Json>(&record_.response->form)) {
    view.kind = delivery::ResponseView::Kind::json;
    view.status = json->status;
    // The body is lent by pointer, not copied, as are the frames and the spilled file below.
    view.body = &json->body;
    if (json->source_json) view.source_json = *json->source_json;
  } else if (const auto* sse = std::get_if<record::Response::Sse>(&record_.response->form)) {
    view.kind = delivery::ResponseView::Kind::sse;
    view.status = sse->status;
    view.frames = &sse->frames;
    if (sse->source_json) view.source_json = *sse->source_json;
    view.truncated = sse->truncated;
    view.client_disconnected = sse->client_disconnected;
  } else if (const auto* spilled = std::get_if<record::Response::Spilled>(&record_.response->form)) {
    view.kind = delivery::ResponseView::Kind::spilled;
    view.status = spilled->status;
    view.file = spilled->file.get();
    view.event_stream = spilled->sse;
    // Null when no wire response was absorbed. The adapter keeps the room alive, so the view must
    // not outlive it.
    view.read_back = read_back_.get();
    view.truncated = spilled->truncated;
    view.client_disconnected = spilled->client_disconnected;
  }
  return view;
}

std::optional<std::string_view> RecordAdapter::provider_tool_calls_json() const {
  if (!record_.provider_tool_calls_json) return std::nullopt;
  return std::string_view(*record_.provider_tool_calls_json);
}

boost::json::value RecordAdapter::metrics_json() const {
  auto value = member_value("metrics", [&](record::MemberWriter& w) {
    return static_cast<bool>(record::write_metrics(w, record_.metrics));
  });
  // A metrics member that cannot be written or read back becomes JSON null rather than an error.
  return value ? std::move(*value) : boost::json::value();
}

std::optional<boost::json::value> RecordAdapter::provider_logprobs_json() const {
  // Logprobs not marked as injected are not reported here, though has_provider_logprobs still says
  // true for them.
  if (!record_.provider_logprobs || !record_.provider_logprobs->logprobs_injected) return std::nullopt;
  return member_value("provider_logprobs", [&](record::MemberWriter& w) {
    return static_cast<bool>(record::write_provider_logprobs(w, *record_.provider_logprobs));
  });
}

common::Expected<delivery::DurableReasoning, std::string> RecordAdapter::durable_reasoning() const {
  record::DurableReasoning durable = record_.durable_reasoning();
  delivery::DurableReasoning out;
  // Copied into strings of its own, so the result does not depend on the local `durable`.
  if (auto text = durable.reasoning()) out.text = std::string(*text);
  if (auto source = durable.source()) out.source_json = std::string(*source);
  return out;
}

delivery::DurableGeminiParts RecordAdapter::durable_gemini_parts() const {
  record::DurableParts durable = record_.durable_gemini_parts();
  delivery::DurableGeminiParts out;
  // An absent part becomes JSON null, which keeps the count and the order of the parts.
  for (const auto& part : durable.parts()) out.parts.push_back(part ? *part : boost::json::value());
  if (auto source = durable.source()) out.source_json = std::string(*source);
  return out;
}

delivery::Projection RecordAdapter::project_sse(const boost::json::array& frames) const {
  return projection_of(projection::CapturedResponse::sse(record_.request.protocol, frames, true));
}

delivery::Projection RecordAdapter::project_json(const boost::json::value& body) const {
  return projection_of(projection::CapturedResponse::json(record_.request.protocol, body));
}

std::optional<std::string_view> RecordAdapter::wire_request_body() const {
  if (!record_.wire_request_body) return std::nullopt;
  return std::string_view(*record_.wire_request_body);
}

std::optional<boost::json::object> RecordAdapter::full_form(const boost::json::value& context) const {
  // The new context goes into a copy, so record_ keeps its own.
  record::Record copy = record_;
  copy.request.context = std::make_shared<const boost::json::value>(context);
  // A response spilled to a file is left out of the full form; the JSON and SSE forms are kept.
  if (copy.response && std::holds_alternative<record::Response::Spilled>(copy.response->form)) {
    copy.response.reset();
  }
  budget::encode::Limited out(kUnlimited);
  // Read back under the reader's nesting limit: a record that does not read
  // back is refused whole, never replaced by another value.
  if (!copy.serialize_update(out, false)) return std::nullopt;
  auto parsed = jsonio::parse(out.bytes());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

}  // namespace capture::link
