/*
 * Turns the JSON of route rungs into DeploymentWire values by means of a table of keys, built once
 * for each kind of source. The readers for a route, a single rung and a buffered reply all end in
 * read_rung, which resets its target and runs the table that record() picks. The table calls back
 * into the custom readers for headers, tool translations and throttle redial. The source travels
 * along because those nested readers word some refusals by it. bounded_duration stands apart: it
 * makes a duration out of a rung's seconds.
 */
#include "deployment_wire/deployment_wire.h"

#include <cmath>
#include <functional>
#include <utility>

#include "jsonio/value_reader.h"
#include "throttle_backoff/throttle_redial_reader.h"

namespace deployment_wire {

namespace {

using jsonio::Reader;
using jsonio::Source;

// A map of text to text; a repeated name keeps the later value.
void read_headers(Reader& r, std::unordered_map<std::string, std::string>& out) {
  // Entries from an earlier read would otherwise survive, since insert_or_assign replaces only the
  // names that appear again.
  out.clear();
  r.begin_object();
  std::string key;
  while (r.next_key(key)) out.insert_or_assign(key, r.read_string());
}

// Reads the positional form [name, namespace, custom]. Elements past the third are skipped but
// still counted, and the length is judged only after the loop, so the refusal names the full
// count: five elements give "invalid length 5".
void read_translation(Reader& r, NativeToolTranslation& out, Source source) {
  static constexpr std::string_view kTuple = "a tuple of size 3";
  r.begin_array(kTuple);
  std::size_t n = 0;
  while (r.next_element()) {
    switch (n) {
      case 0: out.name = r.read_string(); break;
      case 1: jsonio::read_into(r, out.tool_namespace); break;
      case 2: out.custom = r.read_bool(); break;
      default: r.skip(); break;
    }
    ++n;
  }
  if (n < 3) r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(kTuple));
  // Only the over-long case is worded by source: four elements end in "expected 3 elements in
  // sequence" when buffered and in "expected fewer elements in array" otherwise.
  if (n > 3) {
    r.fail("invalid length " + std::to_string(n) + ", expected " +
           (source == Source::buffered ? std::string("3 elements in sequence")
                                       : std::string("fewer elements in array")));
  }
}

void read_translations(Reader& r, std::unordered_map<std::string, NativeToolTranslation>& out,
                       Source source) {
  out.clear();
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    // A fresh value for each key, so no field carries over from the tuple read before it.
    NativeToolTranslation t;
    read_translation(r, t, source);
    out.insert_or_assign(key, std::move(t));
  }
}

// M is deduced from the member pointer, so the rows of the table below need not spell out their
// member types.
template <class M>
jsonio::Field<DeploymentWire> req(std::string_view key, M DeploymentWire::*member) {
  return jsonio::required(key, member);
}
template <class M>
jsonio::Field<DeploymentWire> opt(std::string_view key, M DeploymentWire::*member) {
  return jsonio::optional(key, member);
}

// The record depends on the source only through its nested readers.
jsonio::Record<DeploymentWire> make_record(Source source) {
  using W = DeploymentWire;
  // The table has 31 rows, the number that kDeploymentWireKeys states, so a new key needs a
  // member, a row here and a new value for that constant. explicit_cache_write_tokens has no row
  // because it does not come from the wire.
  return jsonio::Record<W>(
      "DeploymentWire",
      {
          req("provider", &W::provider),
          req("deployment_id", &W::deployment_id),
          opt("exact_model_id", &W::exact_model_id),
          req("dialect", &W::dialect),
          req("url", &W::url),
          jsonio::custom<W>("headers", true, [](Reader& r, W& w) { read_headers(r, w.headers); }),
          opt("model_id", &W::model_id),
          opt("billing_customer_managed", &W::billing_customer_managed),
          opt("explicit_cache", &W::explicit_cache),
          opt("automatic_cache", &W::automatic_cache),
          req("timeout_seconds", &W::timeout_seconds),
          opt("upstream_payload", &W::upstream_payload),
          opt("upstream_body", &W::upstream_body),
          opt("fireworks_reasoning_route_sha256", &W::fireworks_reasoning_route_sha256),
          opt("hunyuan_reasoning_route_sha256", &W::hunyuan_reasoning_route_sha256),
          opt("reasoning_output_exposed", &W::reasoning_output_exposed),
          opt("reasoning_output_hidden", &W::reasoning_output_hidden),
          opt("stop_sequences", &W::stop_sequences),
          opt("serialize_tool_calls", &W::serialize_tool_calls),
          opt("cache_writes_within_reads", &W::cache_writes_within_reads),
          jsonio::custom<W>("native_tool_translation", false,
                            [source](Reader& r, W& w) {
                              // The lambda holds its own copy of the source: the record lives on
                              // in a static after make_record has returned, so a reference to the
                              // parameter would dangle.
                              read_translations(r, w.native_tool_translation, source);
                            }),
          opt("image_output", &W::image_output),
          req("idempotency_key", &W::idempotency_key),
          opt("time_to_first_byte_base_seconds", &W::time_to_first_byte_base_seconds),
          opt("time_to_first_byte_seconds_per_million_input_tokens",
              &W::time_to_first_byte_seconds_per_million_input_tokens),
          opt("time_to_first_token_base_seconds", &W::time_to_first_token_base_seconds),
          opt("throttle_redial_budget", &W::throttle_redial_budget),
          jsonio::custom<W>("throttle_redial", false,
                            [source](Reader& r, W& w) {
                              throttle_backoff::read_optional_throttle_redial(
                                  r, w.throttle_redial, source);
                            }),
          opt("zdr_constrained", &W::zdr_constrained),
          opt("failover_only_on", &W::failover_only_on),
          opt("capture_logprobs", &W::capture_logprobs),
      });
}

// The first call builds all three tables, whichever source it asks for. Initialisation of local
// statics is thread-safe, and the returned reference stays valid for later calls.
const jsonio::Record<DeploymentWire>& record(Source source) {
  static const jsonio::Record<DeploymentWire> kDocument = make_record(Source::document);
  static const jsonio::Record<DeploymentWire> kValue = make_record(Source::value);
  static const jsonio::Record<DeploymentWire> kBuffered = make_record(Source::buffered);
  switch (source) {
    case Source::value: return kValue;
    case Source::buffered: return kBuffered;
    case Source::document: break;
  }
  return kDocument;
}

}  // namespace

std::chrono::nanoseconds bounded_duration(double seconds) {
  // About 31 years: far past any request, well inside the clock's range.
  constexpr double kCeiling = 1e9;
  // The test is negated because every ordered comparison with NaN is false: `seconds < 0.001`
  // would let NaN through to llround. Zero and negative values also become 1 ms.
  if (!(seconds >= 0.001)) seconds = 0.001;  // NaN too
  if (seconds > kCeiling) seconds = kCeiling;
  // The cap has to come first: 1e9 seconds is 1e18 ns, which fits the signed 64-bit limit of about
  // 9.2e18, while an uncapped value might not. 2.5 seconds gives 2,500,000,000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

void read_rung(Reader& r, DeploymentWire& out, Source source) {
  // Optional keys that the JSON leaves out must end at their defaults, not at what a reused target
  // held before.
  out = DeploymentWire{};
  record(source).read(r, out, source);
}

void read_into(Reader& r, DeploymentWire& out) { read_rung(r, out, Source::value); }

jsonio::Result<std::vector<DeploymentWire>> read_route(const boost::json::value& route) {
  return jsonio::read_value<std::vector<DeploymentWire>>(
      route, [](Reader& r, std::vector<DeploymentWire>& out) {
        // An empty array gives an empty vector; no minimum number of rungs is checked here.
        r.begin_array();
        while (r.next_element()) {
          DeploymentWire w;
          read_rung(r, w, Source::value);
          out.push_back(std::move(w));
        }
      });
}

jsonio::Result<DeploymentWire> read_buffered_rung(const boost::json::value& wire) {
  return jsonio::read_value<DeploymentWire>(
      wire, [](Reader& r, DeploymentWire& out) { read_rung(r, out, Source::buffered); });
}

// Uses the same source as the overload for parsed values, so an over-long tuple is refused in the
// same words either way.
jsonio::Result<DeploymentWire> read_buffered_rung(std::string_view text) {
  return jsonio::read_text<DeploymentWire>(
      text, [](Reader& r, DeploymentWire& out) { read_rung(r, out, Source::buffered); });
}

}  // namespace deployment_wire
