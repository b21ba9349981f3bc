/*
 * Measures, checks and writes a capture record. serialize_update first takes storable forms of the
 * reasoning and thought parts, then streams the members in a fixed order to a Limited output,
 * stopping at the first error. The json_bytes methods work out written lengths without writing, so
 * their frame constants must match the keys and punctuation used here and in the writer. The
 * heap_bytes methods estimate held memory instead. The durable forms may borrow from the record,
 * so they depend on its lifetime.
 */
#include "capture/record/record.h"

#include <charconv>
#include <cmath>

#include <boost/json/object.hpp>

#include "capture/budget/budget.h"
#include "capture/record/writer.h"
#include "capture/response/storable.h"
#include "jsonio/compact_json.h"
#include "text/unicode.h"

// Returns a failed result from the enclosing function. The do/while form makes it a single
// statement, which the unbraced if/else around write_context needs.
#define CAPTURE_TRY(expr)                 \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (false)

namespace capture::record {

namespace {

using budget::add;
using budget::mul;

// Keys and punctuation of the full-form request object.
constexpr std::uint64_t kRequestFrame = 112;
// Counts keys, punctuation and the fixed kind value, but no other values. With status 200, body {}
// and no source the total is 48 + 3 + 2 + 4 = 57.
constexpr std::uint64_t kJsonResponseFrame = 48;
// The brackets and commas of the frames array are not in this figure; json_bytes adds them.
constexpr std::uint64_t kSseResponseFrame = 85;
constexpr std::uint64_t kSpilledResponseBytes = 256;
constexpr std::size_t kMaxIdBytes = 512;

std::uint64_t digits(std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return static_cast<std::uint64_t>(r.ptr - buf);
}

std::uint64_t optional_string_bytes(const std::optional<std::string>& s) {
  return s ? budget::json_string_bytes(*s) : 4;
}

std::uint64_t cap(const std::optional<std::string>& s) { return s ? s->capacity() : 0; }

// An empty string counts as blank, so valid_id refuses it as well as one of white space alone. The
// index moves by decoded length, since a white space character can take several bytes.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode(s, i);
    if (!text::is_white_space(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

bool valid_id(std::string_view s) { return s.size() <= kMaxIdBytes && !blank(s); }

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested; 1.0 is a
// double and is refused.
bool is_integer_one(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64() == 1;
  if (v.is_uint64()) return v.get_uint64() == 1;
  return false;
}

}  // namespace

std::string_view name(Protocol protocol) {
  switch (protocol) {
    case Protocol::chat_completions: return "chat_completions";
    case Protocol::responses: return "responses";
    case Protocol::messages: return "messages";
  }
  return "chat_completions";
}

std::optional<Protocol> protocol_from_name(std::string_view text) {
  if (text == "chat_completions") return Protocol::chat_completions;
  if (text == "responses") return Protocol::responses;
  if (text == "messages") return Protocol::messages;
  return std::nullopt;
}

// Covers the full form only: the update form leaves out context. A null context counts 4 because
// serialize_update writes null for it.
std::uint64_t Request::json_bytes() const {
  std::uint64_t n = kRequestFrame;
  n = add(n, budget::json_string_bytes(request_id));
  n = add(n, budget::json_string_bytes(scope.organization_id));
  n = add(n, budget::json_string_bytes(scope.identity_id));
  n = add(n, budget::json_string_bytes(scope.application_id));
  n = add(n, budget::json_string_bytes(name(protocol)));
  n = add(n, optional_string_bytes(model_id));
  n = add(n, context ? budget::json_bytes(*context) : 4);
  return n;
}

std::uint16_t Response::status() const {
  return std::visit([](const auto& f) { return f.status; }, form);
}

std::uint64_t Response::json_bytes() const {
  if (const auto* json = std::get_if<Json>(&form)) {
    std::uint64_t n = add(kJsonResponseFrame, digits(json->status));
    n = add(n, budget::json_bytes(json->body));
    return add(n, optional_string_bytes(json->source_json));
  }
  if (const auto* sse = std::get_if<Sse>(&form)) {
    std::uint64_t n = add(kSseResponseFrame, digits(sse->status));
    if (sse->frames.empty()) {
      n = add(n, 2);
    } else {
      // Two brackets and one comma fewer than there are frames: three frames give 4.
      n = add(n, add(1, sse->frames.size()));
      for (const auto& frame : sse->frames) n = add(n, budget::json_bytes(frame));
    }
    n = add(n, sse->truncated ? 4 : 5);
    n = add(n, sse->client_disconnected ? 4 : 5);
    return add(n, optional_string_bytes(sse->source_json));
  }
  return kSpilledResponseBytes;
}

// Counts the source text by size, while Record::heap_bytes counts its capacity, so the two can
// differ for the same response.
std::uint64_t Response::heap_bytes() const {
  if (const auto* json = std::get_if<Json>(&form)) {
    return add(budget::heap_bytes(json->body), json->source_json ? json->source_json->size() : 0);
  }
  if (const auto* sse = std::get_if<Sse>(&form)) {
    std::uint64_t n = mul(72, sse->frames.capacity());
    for (const auto& frame : sse->frames) n = add(n, budget::heap_bytes(frame));
    return add(n, sse->source_json ? sse->source_json->size() : 0);
  }
  return 80;
}

// A set borrowed pointer wins even when the string it points to is absent. The view refers to the
// record or to this object, so its owner must stay alive and unchanged while the view is used.
std::optional<std::string_view> DurableReasoning::reasoning() const {
  const std::optional<std::string>& r = borrowed_reasoning_ ? *borrowed_reasoning_ : reasoning_;
  if (!r) return std::nullopt;
  return std::string_view(*r);
}

std::optional<std::string_view> DurableReasoning::source() const {
  const std::optional<std::string>& s = borrowed_source_ ? *borrowed_source_ : source_;
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::string_view> DurableParts::source() const {
  const std::optional<std::string>& s = borrowed_source_ ? *borrowed_source_ : source_;
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Text without NUL is borrowed, not copied. Otherwise each NUL becomes U+FFFD and the received
// text goes into the source as a JSON string, which takes the place of the record's own source in
// the result.
DurableReasoning Record::durable_reasoning() const {
  DurableReasoning d;
  if (!provider_reasoning || provider_reasoning->find('\0') == std::string::npos) {
    d.borrowed_reasoning_ = &provider_reasoning;
    d.borrowed_source_ = &provider_reasoning_source_json;
    return d;
  }
  const std::string& received = *provider_reasoning;
  std::string source;
  source.reserve(128);
  jsonio::append_json_string(source, received);
  std::string stored;
  // Each replacement turns one byte into three, so the spare 8 bytes cover four NULs; more only
  // makes the string grow.
  stored.reserve(received.size() + 8);
  for (char c : received) {
    if (c == '\0') stored.append("\xEF\xBF\xBD");
    else stored.push_back(c);
  }
  d.reasoning_ = std::move(stored);
  d.source_ = std::move(source);
  return d;
}

// One part containing NUL is enough to rebuild the whole list, so the new source is made from all
// the parts together.
DurableParts Record::durable_gemini_parts() const {
  DurableParts d;
  bool nul = false;
  for (const SharedValue& part : gemini_thought_parts) {
    if (part && response::contains_nul(*part)) {
      nul = true;
      break;
    }
  }
  if (!nul) {
    d.borrowed_parts_ = &gemini_thought_parts;
    d.borrowed_source_ = &gemini_thought_parts_source_json;
    return d;
  }
  boost::json::value all = boost::json::array();
  auto& array = all.get_array();
  array.reserve(gemini_thought_parts.size());
  // The shared parts are const, so the projection works on copies. A null handle becomes a JSON
  // null, which keeps the positions.
  for (const SharedValue& part : gemini_thought_parts) array.push_back(part ? *part : boost::json::value());
  // This must come before the loop below, which moves the elements out and would leave nulls to
  // project.
  d.source_ = response::lossless_projection(all);
  d.parts_.reserve(array.size());
  for (auto& part : array) d.parts_.push_back(std::make_shared<const boost::json::value>(std::move(part)));
  return d;
}

// Checks identifiers, time and the shape of the context; the response is not examined. Schema 2 is
// chosen while writing, so the stored version must be 1.
bool Record::valid() const {
  if (schema_version != 1) return false;
  // NaN compares false with 0, so the finite test is needed to refuse it.
  if (!std::isfinite(captured_at) || captured_at < 0) return false;
  if (!valid_id(request.request_id) || !valid_id(request.scope.organization_id) ||
      !valid_id(request.scope.identity_id) || !valid_id(request.scope.application_id)) {
    return false;
  }
  if (request.model_id && !valid_id(*request.model_id)) return false;
  if (!request.context) return false;
  const boost::json::object* context = request.context->if_object();
  if (context == nullptr) return false;
  const boost::json::value* version = context->if_contains("schema_version");
  if (version == nullptr || !is_integer_one(*version)) return false;
  const boost::json::value* req = context->if_contains("request");
  return req != nullptr && req->is_object();
}

std::uint64_t Record::heap_bytes() const {
  std::uint64_t n = 896;
  if (request.context) n = add(n, budget::heap_bytes(*request.context));
  n = add(n, request.request_id.capacity());
  n = add(n, request.scope.organization_id.capacity());
  n = add(n, request.scope.identity_id.capacity());
  n = add(n, request.scope.application_id.capacity());
  n = add(n, cap(request.model_id));
  if (response) {
    if (const auto* json = std::get_if<Response::Json>(&response->form)) {
      n = add(n, add(budget::heap_bytes(json->body), cap(json->source_json)));
    } else if (const auto* sse = std::get_if<Response::Sse>(&response->form)) {
      n = add(n, mul(72, sse->frames.capacity()));
      for (const auto& frame : sse->frames) n = add(n, budget::heap_bytes(frame));
      n = add(n, cap(sse->source_json));
    } else {
      n = add(n, 80);
    }
  }
  if (transport) n = add(n, budget::heap_bytes(*transport));
  // The values removed from the request, when it held any.
  if (request.secrets) n = add(n, request.secrets->heap_bytes());
  if (provider_logprobs) n = add(n, add(provider_logprobs->retained_bytes, logprobs::kSlotBytes));
  n = add(n, cap(provider_reasoning));
  n = add(n, cap(provider_reasoning_source_json));
  n = add(n, cap(provider_tool_calls_json));
  n = add(n, cap(deployment_id));
  n = add(n, cap(gemini_thought_parts_source_json));
  n = add(n, mul(8, gemini_thought_parts.capacity()));
  for (const SharedValue& part : gemini_thought_parts) {
    // Null parts still cost 64. Two parts in a vector of capacity 4 add 32 + 128 bytes, plus the
    // parts' own memory.
    n = add(n, add(part ? budget::heap_bytes(*part) : 0, 64));
  }
  return n;
}

// Whatever was written before an error stays in out. A spilled response, for one, fails after the
// request object has been written.
budget::encode::WriteResult Record::serialize_update(budget::encode::Limited& out, bool update) const {
  // These locals own or borrow the text behind the views used below, so they must live until those
  // members are written.
  DurableReasoning reasoning = durable_reasoning();
  DurableParts parts = durable_gemini_parts();

  MemberWriter w(out);
  CAPTURE_TRY(w.open());
  CAPTURE_TRY(write_schema_version(w, update ? 2 : schema_version));

  CAPTURE_TRY(w.key("request"));
  {
    MemberWriter r(out);
    CAPTURE_TRY(r.open());
    CAPTURE_TRY(r.key("request_id"));
    CAPTURE_TRY(out.write_string(request.request_id));
    CAPTURE_TRY(r.key("scope"));
    CAPTURE_TRY(out.write("{\"organization_id\":"));
    CAPTURE_TRY(out.write_string(request.scope.organization_id));
    CAPTURE_TRY(out.write(",\"identity_id\":"));
    CAPTURE_TRY(out.write_string(request.scope.identity_id));
    CAPTURE_TRY(out.write(",\"application_id\":"));
    CAPTURE_TRY(out.write_string(request.scope.application_id));
    CAPTURE_TRY(out.write("}"));
    CAPTURE_TRY(write_protocol(r, request.protocol));
    CAPTURE_TRY(r.key("model_id"));
    CAPTURE_TRY(out.write_optional_string(request.model_id));
    if (!update) {
      if (request.context) CAPTURE_TRY(write_context(r, *request.context));
      else CAPTURE_TRY(write_context(r, boost::json::value()));
    }
    CAPTURE_TRY(r.close());
  }

  CAPTURE_TRY(w.key("response"));
  CAPTURE_TRY(write_response_value(out, response));
  // Transport and provider_logprobs are left out when absent, unlike the other optional members,
  // which are written as null.
  if (transport) CAPTURE_TRY(write_transport(w, *transport));
  CAPTURE_TRY(w.key("provider_reasoning"));
  CAPTURE_TRY(out.write_optional_string(reasoning.reasoning()));
  CAPTURE_TRY(w.key("provider_reasoning_source_json"));
  CAPTURE_TRY(out.write_optional_string(reasoning.source()));
  CAPTURE_TRY(w.key("provider_tool_calls_json"));
  CAPTURE_TRY(out.write_optional_string(provider_tool_calls_json));
  CAPTURE_TRY(w.key("deployment_id"));
  CAPTURE_TRY(out.write_optional_string(deployment_id));
  CAPTURE_TRY(write_metrics(w, metrics));
  CAPTURE_TRY(write_gemini_thought_parts(w, parts.parts()));
  CAPTURE_TRY(w.key("gemini_thought_parts_source_json"));
  CAPTURE_TRY(out.write_optional_string(parts.source()));
  CAPTURE_TRY(w.key("captured_at"));
  CAPTURE_TRY(out.write_f64(captured_at));
  // Captured logprobs without the injected mark are not written, though heap_bytes still charges
  // them.
  if (provider_logprobs && provider_logprobs->logprobs_injected) {
    CAPTURE_TRY(write_provider_logprobs(w, *provider_logprobs));
  }
  return w.close();
}

}  // namespace capture::record
