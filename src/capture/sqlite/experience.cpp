/*
 * Turns one capture record into the JSON document the local store keeps, or reports why there is
 * no row. prepare_experience finds the policy of the record's scope, reduces the response to a
 * projected final object, and writes the document in order through Bounded. Bounded remembers that
 * a piece did not fit, so the long run of writes needs a single check at the end.
 */
#include "capture/sqlite/experience.h"

#include <cmath>
#include <limits>

#include <boost/json/array.hpp>

#include "common/sha256.h"
#include "jsonio/access.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/unicode.h"

namespace capture::sqlite {

namespace {

using boost::json::value;

// Text that refuses to grow past its limit: each piece is measured before
// it is written, so an oversized payload costs at most the limit.
class Bounded {
 public:
  explicit Bounded(std::uint64_t limit) : limit_(limit) {}

  bool ok() const { return ok_; }
  std::string take() { return std::move(out_); }

  void raw(std::string_view s) {
    if (!room(s.size())) return;
    out_.append(s);
  }
  void string(std::string_view s) {
    // The escaped length counts, not the raw one: a"b is three bytes but takes six with its quotes
    // and backslash.
    if (!room(jsonio::json_string_size(s))) return;
    jsonio::append_json_string(out_, s);
  }
  void optional_string(std::optional<std::string_view> s) {
    if (s) {
      string(*s);
    } else {
      raw("null");
    }
  }
  void json(const value& v) {
    if (!room(jsonio::compact_json_size(v))) return;
    jsonio::append_compact_json(out_, v);
  }
  void number(double d) {
    if (!room(jsonio::json_double_size(d))) return;
    jsonio::append_json_double(out_, d);
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void unsigned_number(std::uint64_t n) { raw(std::to_string(n)); }
  // `"key":`, after a comma unless it opens the object.
  void key(std::string_view k, bool first = false) {
    if (!first) raw(",");
    string(k);
    raw(":");
  }

 private:
  bool room(std::uint64_t n) {
    // The subtraction cannot wrap, since nothing is appended before it has passed here and the
    // text thus never exceeds the limit. With a limit of 100 and 90 bytes held, 10 more pass and
    // 11 fail. A failure is final: a later piece that would fit is refused too, which keeps a gap
    // out of the middle of the document.
    if (!ok_ || n > limit_ - out_.size()) {
      ok_ = false;
      return false;
    }
    if (out_.capacity() < out_.size() + n) {
      // Growth doubles but stops at the limit: 590 bytes in a capacity of 600 plus 20 more ask for
      // 1200, and a limit of 1000 reserves 1000.
      std::uint64_t want = std::max<std::uint64_t>(out_.capacity() * 2, out_.size() + n);
      out_.reserve(static_cast<std::size_t>(std::min(want, limit_)));
    }
    return true;
  }

  std::string out_;
  std::uint64_t limit_;
  bool ok_ = true;
};

const Policy* find_policy(const std::vector<Policy>& policies,
                                 const delivery::Scope& scope) {
  // The first match is enough, because enabled_policies lets a repeated scope through only with an
  // equal policy. A disabled scope is absent from its result and so ends as unbound.
  for (const Policy& p : policies) {
    if (p.scope.user_id == scope.identity_id && p.scope.application_id == scope.application_id) {
      return &p;
    }
  }
  return nullptr;
}

const value* request_member(const value& context, std::string_view key) {
  const value* request = jsonio::member(context, "request");
  return request != nullptr ? jsonio::member(*request, key) : nullptr;
}

value episode_id(const value& context) {
  const value* metadata = request_member(context, "metadata");
  // A conversation id that is blank or over 512 bytes gives way to the session id, and without
  // either the episode is JSON null.
  if (metadata != nullptr) {
    if (auto id = jsonio::string_member(*metadata, "conversation_id")) {
      if (id->size() <= 512 && !text::trim_white_space(*id).empty()) return value(*id);
    }
  }
  if (auto session = jsonio::string_member(context, "session_id")) return value(*session);
  return nullptr;
}

bool successful_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// The record's captured response in the record's own JSON form.
void write_response(Bounded& out, const delivery::ResponseView& r) {
  // Each opening piece carries the object's first member, so the key calls after it can start with
  // a comma. The source text goes in as a quoted string, not as nested JSON.
  if (r.kind == delivery::ResponseView::Kind::sse) {
    out.raw("{\"kind\":\"sse\",\"status\":");
    out.unsigned_number(r.status);
    out.key("frames");
    out.json(*r.frames);
    out.key("truncated");
    out.boolean(r.truncated);
    out.key("client_disconnected");
    out.boolean(r.client_disconnected);
  } else {
    out.raw("{\"kind\":\"json\",\"status\":");
    out.unsigned_number(r.status);
    out.key("body");
    out.json(*r.body);
  }
  out.key("source_json");
  out.optional_string(r.source_json);
  out.raw("}");
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (s) return std::string_view(*s);
  return std::nullopt;
}

}  // namespace

std::string experience_id(std::string_view identity_id, std::string_view application_id,
                          std::string_view request_id, std::string_view protocol) {
  // An array keeps the borders between the texts: "ab","c" and "a","bc" hash differently, where
  // plain joining would make them equal.
  boost::json::array key{value(identity_id), value(application_id), value(request_id),
                         value(protocol)};
  return "experience-" + common::sha256_hex(jsonio::compact_json(key));
}

std::uint64_t whole_seconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  // The bound is 2^64, which a double holds exactly, unlike 2^64 - 1. Casting a value this large
  // would be undefined, so it is caught first; 12.7 gives 12.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

Prepared prepare_experience(const delivery::CaptureRecord& record, const std::vector<Policy>& policies,
                            std::uint64_t maximum_record_bytes) {
  const Policy* policy = find_policy(policies, record.scope());
  if (policy == nullptr) return {Outcome::unbound, std::nullopt};

  // Only a successful response that reached its end is stored.
  const delivery::ResponseView response = record.response();
  delivery::Projection projection;
  if (response.kind == delivery::ResponseView::Kind::sse) {
    if (!successful_status(response.status) || response.truncated || response.client_disconnected) {
      return {Outcome::nothing, std::nullopt};
    }
    std::optional<boost::json::array> parsed;
    // The source text is projected when it parses to an array, else the captured frames are.
    // write_response stores both, whichever was used here.
    if (response.source_json) {
      auto v = jsonio::parse(*response.source_json);
      if (v && v->is_array()) parsed = std::move(v->get_array());
    }
    projection = record.project_sse(parsed ? *parsed : *response.frames);
  } else if (response.kind == delivery::ResponseView::Kind::json) {
    if (!successful_status(response.status)) return {Outcome::nothing, std::nullopt};
    std::optional<value> parsed;
    if (response.source_json) {
      auto v = jsonio::parse(*response.source_json);
      if (v) parsed = std::move(*v);
    }
    projection = record.project_json(parsed ? *parsed : *response.body);
  } else {
    return {Outcome::nothing, std::nullopt};
  }
  if (!projection.ended_without_error) return {Outcome::nothing, std::nullopt};
  // A response that ended well but has no id is reported as cannot, apart from the responses above
  // that are simply not stored.
  auto response_id = jsonio::string_member(projection.response, "id");
  if (!response_id) return {Outcome::cannot, std::nullopt};

  const delivery::Scope& scope = record.scope();
  const std::string_view protocol = delivery::protocol_name(record.protocol());
  std::string id = experience_id(scope.identity_id, scope.application_id, record.request_id(), protocol);
  const std::uint64_t limit = std::min(policy->maximum_experience_bytes, maximum_record_bytes);

  auto reasoning = record.durable_reasoning();
  if (!reasoning) return {Outcome::cannot, std::nullopt};
  delivery::DurableGeminiParts gemini = record.durable_gemini_parts();
  const value& context = record.context();
  const value* previous = request_member(context, "previous_response_id");
  // Written twice below, as parent_response_id and as the request's previous_response_id, and null
  // in both when the request has none.
  const value parent = previous != nullptr ? *previous : value(nullptr);

  Bounded out(limit);
  out.raw("{\"schema_version\":1");
  out.key("experience_id");
  out.string(id);
  out.key("response_id");
  out.string(*response_id);
  out.key("episode_id");
  out.json(episode_id(context));
  out.key("parent_response_id");
  out.json(parent);
  out.key("scope");
  out.raw("{\"user_id\":");
  out.string(scope.identity_id);
  out.key("application_id");
  out.string(scope.application_id);
  out.raw("}");
  out.key("protocol");
  out.string(protocol);
  out.key("captured_at");
  out.number(record.captured_at());

  out.key("request");
  out.raw("{\"tes_context\":");
  out.json(context);
  out.key("tes_capture_output");
  out.raw("{\"response\":");
  write_response(out, response);
  out.key("provider_reasoning");
  out.optional_string(view(reasoning->text));
  out.key("provider_reasoning_source_json");
  out.optional_string(view(reasoning->source_json));
  out.key("provider_tool_calls_json");
  out.optional_string(record.provider_tool_calls_json());
  out.key("metrics");
  out.json(record.metrics_json());
  out.key("gemini_thought_parts");
  out.json(gemini.parts);
  out.key("gemini_thought_parts_source_json");
  out.optional_string(view(gemini.source_json));
  // This key is left out when the record gives no value for it, while the optional texts above are
  // written as null.
  if (std::optional<value> logprobs = record.provider_logprobs_json()) {
    out.key("provider_logprobs");
    out.json(*logprobs);
  }
  out.raw("}");
  out.key("previous_response_id");
  out.json(parent);
  out.raw("}");

  out.key("response");
  out.json(projection.response);
  out.key("provenance");
  out.raw("{\"source_id\":");
  out.string(record.request_id());
  out.key("model_id");
  out.optional_string(record.model_id());
  out.key("deployment_id");
  out.optional_string(record.deployment_id());
  out.raw("}}");
  if (!out.ok()) return {Outcome::cannot, std::nullopt};

  // The payload keeps the fraction of captured_at while the row's own time is in whole seconds:
  // 12.7 and 12.
  Pending row{*policy, out.take(), std::move(id), std::string(*response_id),
                           whole_seconds(record.captured_at())};
  return {Outcome::row, std::move(row)};
}

}  // namespace capture::sqlite
