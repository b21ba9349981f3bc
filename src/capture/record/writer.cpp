/*
 * Streams the pieces of the record JSON to a Limited output. MemberWriter tracks the commas
 * between an object's members; the functions that take one put a key through it and then write a
 * single value, while nested objects are mostly spelled out as literals. An error from the output
 * ends the chain at once and leaves partial JSON behind.
 */
#include "capture/record/writer.h"

#include "events/usage.h"

// The do/while makes this one statement, so a braceless if can guard it, as the comma writes below
// do.
#define CAPTURE_TRY(expr)                 \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (false)

namespace capture::record {

namespace {

// Absent and empty differ: no value gives null, an empty vector gives [], and the bytes 104 and
// 105 give [104,105].
WriteResult write_bytes(Limited& out, const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return out.write("null");
  CAPTURE_TRY(out.write("["));
  bool first = true;
  for (std::uint8_t b : *bytes) {
    if (!first) CAPTURE_TRY(out.write(","));
    first = false;
    CAPTURE_TRY(out.write_u64(b));
  }
  return out.write("]");
}

// The leading :: matters: inside capture, logprobs alone would name capture::logprobs.
// Alternatives carry the same three members as the token but no list of their own.
WriteResult write_token(Limited& out, const ::logprobs::TokenLogprob& t) {
  CAPTURE_TRY(out.write("{\"token\":"));
  CAPTURE_TRY(out.write_string(t.token));
  CAPTURE_TRY(out.write(",\"logprob\":"));
  CAPTURE_TRY(out.write_f64(t.logprob));
  CAPTURE_TRY(out.write(",\"bytes\":"));
  CAPTURE_TRY(write_bytes(out, t.bytes));
  CAPTURE_TRY(out.write(",\"top_logprobs\":["));
  bool first = true;
  for (const auto& c : t.top_logprobs) {
    if (!first) CAPTURE_TRY(out.write(","));
    first = false;
    CAPTURE_TRY(out.write("{\"token\":"));
    CAPTURE_TRY(out.write_string(c.token));
    CAPTURE_TRY(out.write(",\"logprob\":"));
    CAPTURE_TRY(out.write_f64(c.logprob));
    CAPTURE_TRY(out.write(",\"bytes\":"));
    CAPTURE_TRY(write_bytes(out, c.bytes));
    CAPTURE_TRY(out.write("}"));
  }
  return out.write("]}");
}

WriteResult write_tokens(Limited& out, const std::vector<::logprobs::TokenLogprob>& tokens) {
  CAPTURE_TRY(out.write("["));
  bool first = true;
  for (const auto& t : tokens) {
    if (!first) CAPTURE_TRY(out.write(","));
    first = false;
    CAPTURE_TRY(write_token(out, t));
  }
  return out.write("]");
}

}  // namespace

WriteResult MemberWriter::open() { return out_.write("{"); }

// The key is written without escaping, so it must hold no quote, backslash or control character.
// The caller must write one value before the next key or close; nothing here checks that. After
// open, key a gives "a": and a following key b gives ,"b":.
WriteResult MemberWriter::key(std::string_view key) {
  if (!first_) CAPTURE_TRY(out_.write(","));
  first_ = false;
  CAPTURE_TRY(out_.write("\""));
  CAPTURE_TRY(out_.write(key));
  return out_.write("\":");
}

WriteResult MemberWriter::close() { return out_.write("}"); }

WriteResult write_schema_version(MemberWriter& w, std::uint32_t version) {
  CAPTURE_TRY(w.key("schema_version"));
  return w.out().write_u64(version);
}

WriteResult write_protocol(MemberWriter& w, Protocol protocol) {
  CAPTURE_TRY(w.key("protocol"));
  return w.out().write_string(name(protocol));
}

WriteResult write_context(MemberWriter& w, const boost::json::value& context) {
  CAPTURE_TRY(w.key("context"));
  return w.out().write_json(context);
}

WriteResult write_transport(MemberWriter& w, const boost::json::value& transport) {
  CAPTURE_TRY(w.key("transport"));
  return w.out().write_json(transport);
}

// Missing metrics give null for the whole member; inside the object each key is written whether or
// not its time is set.
WriteResult write_metrics(MemberWriter& w, const std::optional<metrics::Metrics>& metrics) {
  CAPTURE_TRY(w.key("metrics"));
  Limited& out = w.out();
  if (!metrics) return out.write("null");
  CAPTURE_TRY(out.write("{\"started_at\":"));
  CAPTURE_TRY(out.write_f64(metrics->started_at));
  CAPTURE_TRY(out.write(",\"first_token_at\":"));
  CAPTURE_TRY(out.write_optional_f64(metrics->first_token_at));
  CAPTURE_TRY(out.write(",\"terminal_at\":"));
  CAPTURE_TRY(out.write_optional_f64(metrics->terminal_at));
  CAPTURE_TRY(out.write(",\"duration_ms\":"));
  CAPTURE_TRY(out.write_optional_f64(metrics->duration_ms));
  CAPTURE_TRY(out.write(",\"usage\":"));
  CAPTURE_TRY(out.write_json(events::to_json(metrics->usage)));
  CAPTURE_TRY(out.write(",\"usage_complete\":"));
  CAPTURE_TRY(out.write_bool(metrics->usage_complete));
  return out.write("}");
}

WriteResult write_gemini_thought_parts(MemberWriter& w, const std::vector<SharedValue>& parts) {
  CAPTURE_TRY(w.key("gemini_thought_parts"));
  Limited& out = w.out();
  CAPTURE_TRY(out.write("["));
  bool first = true;
  for (const SharedValue& part : parts) {
    if (!first) CAPTURE_TRY(out.write(","));
    first = false;
    // A null handle still takes a place, so the array has as many elements as the vector.
    if (part) CAPTURE_TRY(out.write_json(*part));
    else CAPTURE_TRY(out.write("null"));
  }
  return out.write("]");
}

// Both token lists are written even when empty. Whether the member appears at all is up to the
// caller.
WriteResult write_provider_logprobs(MemberWriter& w, const logprobs::Captured& captured) {
  CAPTURE_TRY(w.key("provider_logprobs"));
  Limited& out = w.out();
  CAPTURE_TRY(out.write("{\"logprobs_injected\":"));
  CAPTURE_TRY(out.write_bool(captured.logprobs_injected));
  CAPTURE_TRY(out.write(",\"truncated\":"));
  CAPTURE_TRY(out.write_bool(captured.truncated));
  CAPTURE_TRY(out.write(",\"content\":"));
  CAPTURE_TRY(write_tokens(out, captured.content));
  CAPTURE_TRY(out.write(",\"refusal\":"));
  CAPTURE_TRY(write_tokens(out, captured.refusal));
  CAPTURE_TRY(out.write(",\"nul_replaced\":"));
  CAPTURE_TRY(out.write_bool(captured.nul_replaced));
  return out.write("}");
}

// Writes a value without its key, which the caller must have written. Response::json_bytes counts
// these literals, so a changed key or member needs kJsonResponseFrame or kSseResponseFrame changed
// too.
WriteResult write_response_value(Limited& out, const std::optional<Response>& response) {
  if (!response) return out.write("null");
  if (const auto* json = std::get_if<Response::Json>(&response->form)) {
    CAPTURE_TRY(out.write("{\"kind\":\"json\",\"status\":"));
    CAPTURE_TRY(out.write_u64(json->status));
    CAPTURE_TRY(out.write(",\"body\":"));
    CAPTURE_TRY(out.write_json(json->body));
    CAPTURE_TRY(out.write(",\"source_json\":"));
    CAPTURE_TRY(out.write_optional_string(json->source_json));
    return out.write("}");
  }
  if (const auto* sse = std::get_if<Response::Sse>(&response->form)) {
    CAPTURE_TRY(out.write("{\"kind\":\"sse\",\"status\":"));
    CAPTURE_TRY(out.write_u64(sse->status));
    CAPTURE_TRY(out.write(",\"frames\":["));
    bool first = true;
    for (const auto& frame : sse->frames) {
      if (!first) CAPTURE_TRY(out.write(","));
      first = false;
      CAPTURE_TRY(out.write_json(frame));
    }
    CAPTURE_TRY(out.write("],\"truncated\":"));
    CAPTURE_TRY(out.write_bool(sse->truncated));
    CAPTURE_TRY(out.write(",\"client_disconnected\":"));
    CAPTURE_TRY(out.write_bool(sse->client_disconnected));
    CAPTURE_TRY(out.write(",\"source_json\":"));
    CAPTURE_TRY(out.write_optional_string(sse->source_json));
    return out.write("}");
  }
  // Reached by the spilled form, whose body is in a file. Nothing of the value has been written
  // yet, but serialize_update has already written the key, so the output must be discarded.
  return common::unexpected(std::string(kSpilledNotSerializable));
}

}  // namespace capture::record
