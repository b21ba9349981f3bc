/*
 * Exercises the readers that turn a JSON route, or one rung of it, into DeploymentWire records,
 * along with the optional ThrottleRedial record nested inside. The rung tests build text, pass it
 * through one(), which wraps it in a one-element array for read_route, and compare fields or the
 * exact error text. Others call read_buffered_rung directly, whose treatment of repeated keys and
 * overlong arrays has its own wording. Error texts are compared word for word, so rewording a
 * reader message breaks these tests.
 */
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "deployment_wire/deployment_wire.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "throttle_backoff/throttle_redial_reader.h"

namespace {

using deployment_wire::DeploymentWire;

// Holds seven keys and no optional one, so everything else a rung can carry is left to its
// default. Tests derive variants from it through with().
const char* kMinimal = R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible",
  "url":"https://api.example.com/v1/chat/completions","headers":{},"timeout_seconds":30,
  "idempotency_key":"k"})";

// A failed parse is recorded without stopping the test, and a null value comes back in place of
// the tree.
boost::json::value parse(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? *v : boost::json::value();
}

// Reader errors are handed back unchanged so that tests can compare their text. On success the
// route must hold just the one rung put in, which is moved out.
jsonio::Result<DeploymentWire> one(std::string_view rung) {
  auto route = parse("[" + std::string(rung) + "]");
  auto r = deployment_wire::read_route(route);
  if (!r) return common::unexpected(r.error());
  EXPECT_EQ(r->size(), 1u);
  return std::move(r->front());
}

// The minimal rung with one key replaced or added.
std::string with(std::string_view key, std::string_view value) {
  // Editing the parsed tree replaces an existing key instead of repeating it. The value is JSON
  // text itself, so a string must be passed with its quotes.
  auto v = parse(kMinimal);
  v.as_object()[key] = parse(value);
  return jsonio::compact_json(v);
}

TEST(DeploymentWire, MinimalRungTakesEveryDefault) {
  auto w = one(kMinimal);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(w->provider, "p");
  EXPECT_EQ(w->timeout_seconds, 30.0);
  EXPECT_TRUE(w->exact_model_id.empty());
  EXPECT_TRUE(w->model_id.empty());
  EXPECT_TRUE(w->headers.empty());
  for (bool b : {w->billing_customer_managed, w->explicit_cache, w->automatic_cache,
                 w->reasoning_output_exposed, w->reasoning_output_hidden, w->serialize_tool_calls,
                 w->cache_writes_within_reads, w->image_output, w->zdr_constrained,
                 w->capture_logprobs}) {
    EXPECT_FALSE(b);
  }
  EXPECT_EQ(w->throttle_redial_budget, 0u);
  EXPECT_TRUE(w->upstream_payload.is_null());
  EXPECT_TRUE(w->stop_sequences.empty());
  EXPECT_TRUE(w->native_tool_translation.empty());
  EXPECT_FALSE(w->upstream_body || w->fireworks_reasoning_route_sha256 ||
               w->hunyuan_reasoning_route_sha256 || w->time_to_first_byte_base_seconds ||
               w->time_to_first_byte_seconds_per_million_input_tokens ||
               w->time_to_first_token_base_seconds || w->throttle_redial ||
               w->failover_only_on || w->explicit_cache_write_tokens);
}

// One rung packs the accepted edge forms together: the unknown keys comment and extra are skipped,
// a repeated header keeps its last value, a null upstream_body reads as absent, and an empty stop
// sequence survives. The budget 4294967295 is the largest 32-bit unsigned value.
TEST(DeploymentWire, ReadsEveryValueForm) {
  auto w = one(R"({"provider":"p","deployment_id":"d","dialect":"gemini_generate_content",
    "url":"u","headers":{"a":"1","a":"2","B":"x"},"timeout_seconds":2.5,"idempotency_key":"k",
    "comment":{"nested":[1,2]},"upstream_payload":{"z":1,"a":[true]},"upstream_body":null,
    "stop_sequences":["","END"],"native_tool_translation":{"x":["a",null,true],"y":["b","ns",false]},
    "throttle_redial_budget":4294967295,"throttle_redial":{"max_attempts":2,"base_delay_ms":10,
    "max_delay_ms":100,"extra":0},"failover_only_on":["throttled","refusal:cbrn"],
    "hunyuan_reasoning_route_sha256":"h","time_to_first_token_base_seconds":3})");
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(w->headers.at("a"), "2");
  EXPECT_EQ(w->headers.at("B"), "x");
  // Payload keys must keep their written order, z before a.
  EXPECT_EQ(jsonio::compact_json(w->upstream_payload), R"({"z":1,"a":[true]})");
  EXPECT_FALSE(w->upstream_body.has_value());
  EXPECT_EQ(w->stop_sequences, (std::vector<std::string>{"", "END"}));
  EXPECT_EQ(w->native_tool_translation.at("x"),
            (deployment_wire::NativeToolTranslation{"a", std::nullopt, true}));
  EXPECT_EQ(w->native_tool_translation.at("y").tool_namespace, "ns");
  EXPECT_EQ(w->throttle_redial_budget, 4294967295u);
  EXPECT_EQ(w->throttle_redial, (throttle_backoff::ThrottleRedial{2, 10, 100}));
  EXPECT_EQ(w->failover_only_on->size(), 2u);
  EXPECT_EQ(w->reasoning_route(), "h");
  EXPECT_EQ(w->time_to_first_token_base_seconds, 3.0);
}

// Numbers out of range and numbers of the wrong kind are worded differently: -1 and 4294967296 are
// invalid values, 1.5 is an invalid type. When an array is too short, the reported length is the
// index of the first required value that is absent: ["p","d"] gives 3, because the third place has
// a default and the fourth, the dialect, does not.
TEST(DeploymentWire, RefusesWithReaderMessages) {
  struct Case {
    std::string rung;
    const char* error;
  } cases[] = {
      {R"({"provider":"p"})", "missing field `deployment_id`"},
      {R"({"provider":"p","deployment_id":"d","dialect":"x","url":"u","timeout_seconds":1,"idempotency_key":"k"})",
       "missing field `headers`"},
      {R"({"provider":"p","deployment_id":"d","dialect":"x","url":"u","headers":{},"timeout_seconds":1})",
       "missing field `idempotency_key`"},
      {with("timeout_seconds", R"("30")"), "invalid type: string, expected f64"},
      {with("throttle_redial_budget", "-1"), "invalid value: integer, expected u32"},
      {with("throttle_redial_budget", "4294967296"), "invalid value: integer, expected u32"},
      {with("throttle_redial_budget", "1.5"), "invalid type: floating point, expected u32"},
      {with("stop_sequences", "null"), "invalid type: null, expected a sequence"},
      {with("image_output", "null"), "invalid type: null, expected a boolean"},
      {with("headers", R"({"a":1})"), "invalid type: integer, expected a string"},
      {with("native_tool_translation", R"({"x":["a",null]})"),
       "invalid length 2, expected a tuple of size 3"},
      {with("native_tool_translation", R"({"x":["a",null,true,1]})"),
       "invalid length 4, expected fewer elements in array"},
      {with("throttle_redial", R"({"max_attempts":1,"base_delay_ms":1})"),
       "missing field `max_delay_ms`"},
      {with("throttle_redial", R"([1,2])"),
       "invalid length 2, expected struct ThrottleRedial with 3 elements"},
      {R"("rung")", "invalid type: string, expected struct DeploymentWire"},
      {R"(["p","d"])", "invalid length 3, expected struct DeploymentWire with 31 elements"},
  };
  for (const auto& c : cases) {
    auto w = one(c.rung);
    ASSERT_FALSE(w.has_value()) << c.rung;
    EXPECT_EQ(w.error().text(), c.error) << c.rung;
  }
}

TEST(DeploymentWire, BufferedTextRefusesRepeatedKeys) {
  // Repeated keys are noticed because the reader gets raw text, not a parsed tree. Column 27 is
  // the colon after the second key, whose closing quote is column 26.
  auto w = deployment_wire::read_buffered_rung(std::string_view(R"({"provider":"p","provider":"p"})"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "duplicate field `provider` at line 1 column 27");
  auto ok = deployment_wire::read_buffered_rung(std::string_view(kMinimal));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
}

// The first rung is valid, yet the second one's missing dialect fails the whole route and no
// partial list comes back. An empty array is a valid route without rungs.
TEST(DeploymentWire, RouteFailsWholeOnOneBadRung) {
  auto route = parse(std::string("[") + kMinimal +
                     R"(,{"provider":"p","deployment_id":"d","url":"u","headers":{},
                     "timeout_seconds":1,"idempotency_key":"k"}])");
  auto r = deployment_wire::read_route(route);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "missing field `dialect`");

  auto empty = deployment_wire::read_route(parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto not_array = deployment_wire::read_route(parse("{}"));
  ASSERT_FALSE(not_array.has_value());
  EXPECT_EQ(not_array.error().text(), "invalid type: map, expected a sequence");
}

// An array rung is read by place. The 23rd value is required and those after it may be left out,
// so 23 to 31 values are accepted.
TEST(DeploymentWire, PositionalFormDefaultsTheTailAndBoundsTheLength) {
  // The 23 values through "idempotency_key".
  std::string head = R"(["p","d","m","openai_compatible","u",{"h":"v"},"",false,false,false,7,
    {"model":"x"},null,null,null,false,false,[],false,false,{},false,"k")";
  auto w = one(head + "]");
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(w->exact_model_id, "m");
  EXPECT_EQ(w->idempotency_key, "k");
  EXPECT_EQ(w->timeout_seconds, 7.0);
  EXPECT_FALSE(w->throttle_redial.has_value());

  auto short_rung = one(head.substr(0, head.rfind(',')) + "]");
  ASSERT_FALSE(short_rung.has_value());
  EXPECT_EQ(short_rung.error().text(),
            "invalid length 22, expected struct DeploymentWire with 31 elements");

  // Eight more values make the full 31; one further makes 32, which the two readers refuse in
  // different words.
  std::string full = head + ",null,null,null,0,null,false,null,false";
  EXPECT_TRUE(one(full + "]").has_value());
  auto long_value = one(full + ",1]");
  ASSERT_FALSE(long_value.has_value());
  EXPECT_EQ(long_value.error().text(), "invalid length 32, expected fewer elements in array");
  auto long_buffered = deployment_wire::read_buffered_rung(parse(full + ",1]"));
  ASSERT_FALSE(long_buffered.has_value());
  EXPECT_EQ(long_buffered.error().text(), "invalid length 32, expected 31 elements in sequence");
}

TEST(DeploymentWire, CopyIsIndependent) {
  auto w = one(with("upstream_payload", R"({"a":1})"));
  ASSERT_TRUE(w.has_value());
  w->headers["x"] = "1";
  // The changes below touch nested JSON, a map entry and an optional of the copy, so copy() must
  // share none of them with the original.
  DeploymentWire c = w->copy();
  c.upstream_payload.as_object()["a"] = 2;
  c.headers["x"] = "2";
  c.explicit_cache_write_tokens = 5;
  EXPECT_EQ(jsonio::compact_json(w->upstream_payload), R"({"a":1})");
  EXPECT_EQ(w->headers["x"], "1");
  EXPECT_FALSE(w->explicit_cache_write_tokens.has_value());
}

// Zero and negative seconds are raised to one millisecond. The cap lies at or below 1e9 seconds,
// since 1e300 gives the same result; a value that large does not fit an integer nanosecond count.
TEST(DeploymentWire, DurationsAreFlooredAndCapped) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(deployment_wire::bounded_duration(0.0), nanoseconds(1'000'000));
  EXPECT_EQ(deployment_wire::bounded_duration(-5.0), nanoseconds(1'000'000));
  EXPECT_EQ(deployment_wire::bounded_duration(2.5), nanoseconds(2'500'000'000));
  EXPECT_EQ(deployment_wire::bounded_duration(1e300), deployment_wire::bounded_duration(1e9));
}

TEST(ThrottleRedial, ReadsOptionalRecordFromValueAndBufferedText) {
  // The outer result tells whether reading succeeded, the inner optional whether a record was
  // given. A null thus succeeds and holds nothing, and **arr below unwraps both layers.
  auto none = throttle_backoff::optional_throttle_redial(parse("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto arr = throttle_backoff::optional_throttle_redial(std::string_view("[3, 5, 50]"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(**arr, (throttle_backoff::ThrottleRedial{3, 5, 50}));
  auto dup = throttle_backoff::optional_throttle_redial(
      std::string_view(R"({"max_attempts":1,"max_attempts":1})"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `max_attempts`");
  auto wrong = throttle_backoff::optional_throttle_redial(parse("true"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "invalid type: boolean, expected struct ThrottleRedial");
}

}  // namespace
