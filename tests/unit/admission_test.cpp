// The admission document and its policy records: what reads, what is
// refused, and the three questions and served headers derived from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "admission/admission.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

using admission::Admission;
using admission::OutputGuardrailMode;
using request_policy::Backoff;

// A text that does not parse marks the test as failed but does not stop it: EXPECT is used because
// gtest's fatal ASSERT cannot stand in a function that returns a value. The caller then goes on
// with a JSON null.
boost::json::value parse(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Kept as text because it is used both ways: `rung` parses it and edits the tree, while one test
// splices it between "[" and "]" to make a route. Later expectations count on its provider "p" and
// deployment "d".
const char* kRung = R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible",
  "url":"https://api.example.com/v1/chat/completions","headers":{},"timeout_seconds":30,
  "idempotency_key":"k"})";

// The ten required keys.
boost::json::object minimal() {
  return parse(R"({"request_id":"r1","alias":"a","alias_revision_id":"rev","stream":true,
    "include_usage":false,"exact_model_id":"m","route_reason":"why","route":[],
    "maximum_total_attempts":3,"maximum_same_deployment_attempts":2})")
      .as_object();
}

// The minimal document with members replaced or added (a null JSON text
// pointer removes the key).
jsonio::Result<Admission> read_with(std::vector<std::pair<std::string, const char*>> changes) {
  // A fresh document for each call, so no change leaks from one case to the next.
  boost::json::object doc = minimal();
  for (const auto& [key, text] : changes) {
    // A null pointer and the text "null" are different cases: the first takes the key away, the
    // second leaves it there holding a JSON null. A required key has to be refused both ways, an
    // optional one may be read in both.
    if (text == nullptr) {
      doc.erase(key);
    } else {
      // Assigning through the key replaces what was there, so the document holds each key once.
      // The strict comparison of the two readers below rests on that, as they part ways on a
      // repeated key.
      doc[key] = parse(text);
    }
  }
  auto from_value = admission::read_admission(doc);
  // The text reader, which the road takes first, agrees on every document
  // written once.
  auto from_text = admission::read_admission_text(jsonio::compact_json(doc));
  // These checks are not fatal, so a disagreement is reported with the whole document and the
  // caller's own assertions still run.
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << jsonio::compact_json(doc);
  if (!from_text && !from_value) {
    // Agreeing to refuse is not enough: both readers must give the same message and blame the same
    // member.
    EXPECT_EQ(from_text.error().message, from_value.error().message);
    EXPECT_EQ(from_text.error().member, from_value.error().member);
  }
  if (from_text && from_value) {
    EXPECT_TRUE(*from_text == *from_value) << jsonio::compact_json(doc);
  }
  // Callers see the value reader's result alone. The text reader's has been compared with it
  // above, so an assertion on what is returned covers both.
  return from_value;
}

// Keys are replaced or added here, never removed: each text is parsed as it stands, so it must not
// be a null pointer as it may be for `read_with`.
boost::json::value rung(std::vector<std::pair<std::string, const char*>> changes) {
  boost::json::value r = parse(kRung);
  for (const auto& [key, text] : changes) r.as_object()[key] = parse(text);
  return r;
}

// The one key added is unknown to the record, which shows in passing that such a key is skipped
// and not refused.
TEST(AdmissionRecord, RequiredKeysAloneTakeEveryDefault) {
  auto a = read_with({{"unnamed_future_key", R"({"x":[1,2]})"}});
  // What follows `<<` is evaluated only when the assertion fails, so `error()` is not called on a
  // result that holds a value.
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->request_id, "r1");
  EXPECT_TRUE(a->stream);
  EXPECT_EQ(a->maximum_total_attempts, 3u);
  EXPECT_TRUE(a->ignored_parameters.empty());
  EXPECT_FALSE(a->refusal_failover);
  EXPECT_EQ(a->output_guardrail, OutputGuardrailMode::off);
  EXPECT_FALSE(a->guardrail_input_pending);
  // One failure here does not say which member was set; the optionals are joined because a
  // document of required keys alone must leave them all empty.
  EXPECT_FALSE(a->physical_route_cap || a->backoff || a->throttle_redial || a->envelope ||
               a->guardrail_output_plan || a->input_token_estimate || a->maximum_output_tokens ||
               a->caller_scope || a->web_search || a->tool_search);
  EXPECT_TRUE(a->tool_search_rounds.empty());
}

TEST(AdmissionRecord, ReadsOptionalMembersAndNullAsAbsent) {
  // The route's text is a temporary string whose `c_str()` stays valid until the end of this full
  // statement, so `read_with` can parse it. Moving the list of changes into a variable of its own
  // would leave that pointer dangling.
  auto a = read_with({{"physical_route_cap", "null"},
                      {"backoff", R"({"type":"none","base_delay_ms":"ignored"})"},
                      {"throttle_redial", R"({"max_attempts":2,"base_delay_ms":5,"max_delay_ms":9,"x":1})"},
                      {"output_guardrail", R"("stream")"},
                      {"guardrail_output_plan", R"({"max_response_bytes":0,"checks":[]})"},
                      {"maximum_output_tokens", "18446744073709551615"},
                      {"caller_scope", R"("scope")"},
                      {"maximum_total_attempts", "0"},
                      {"route", (std::string("[") + kRung + "]").c_str()}});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->physical_route_cap);
  // Type "none" gives the default record, and the delay beside it is not looked at, though its
  // text "ignored" is no number.
  EXPECT_EQ(a->backoff, Backoff{});
  // The extra parentheses keep the preprocessor from splitting the braces at their commas into
  // more macro arguments. The unknown "x" in the document was skipped.
  EXPECT_EQ(a->throttle_redial, (throttle_backoff::ThrottleRedial{2, 5, 9}));
  EXPECT_EQ(a->output_guardrail, OutputGuardrailMode::stream);
  EXPECT_TRUE(a->guardrail_output_plan);
  // 2^64 - 1, the largest unsigned 64-bit count, must come through exactly; by way of a double it
  // would round up to 2^64.
  EXPECT_EQ(a->maximum_output_tokens, 18446744073709551615ull);
  EXPECT_EQ(a->caller_scope, "scope");
  EXPECT_EQ(a->maximum_total_attempts, 0u);
  ASSERT_EQ(a->route.size(), 1u);
  EXPECT_EQ(a->route[0].provider, "p");

  // The type stands second here, so the reader cannot depend on meeting it before the members it
  // governs.
  auto exp = read_with({{"backoff", R"({"multiplier":2,"type":"exponential","base_delay_ms":1,"max_delay_ms":9})"}});
  ASSERT_TRUE(exp) << exp.error().text();
  EXPECT_EQ(exp->backoff, (Backoff{Backoff::Type::exponential, 1, 9, 2.0}));
  // The same record as a bare array: type, base delay, longest delay, multiplier, in that order.
  auto positional = read_with({{"backoff", R"(["exponential",1,9,1.5])"}});
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->backoff, (Backoff{Backoff::Type::exponential, 1, 9, 1.5}));
}

TEST(AdmissionRecord, RefusesEachBrokenMember) {
  struct Case {
    const char* key;
    const char* value;  // nullptr removes the key
  };
  // Each entry breaks one member of a document that otherwise reads. 4294967296 is 2^32, one past
  // a 32-bit count; "2.0" and "1e3" are whole in value but not written as integers. An exponential
  // backoff refuses the unknown "jitter", whereas a throttle redial skips an unknown key, as the
  // test above shows.
  const std::vector<Case> cases = {
      {"request_id", nullptr},
      {"route", nullptr},
      {"maximum_same_deployment_attempts", nullptr},
      {"stream", "null"},
      {"include_usage", "1"},
      {"alias", "null"},
      {"route", "null"},
      {"ignored_parameters", "null"},
      {"ignored_parameters", "[1]"},
      {"refusal_failover", "null"},
      {"maximum_total_attempts", "4294967296"},
      {"maximum_total_attempts", "2.0"},
      {"maximum_total_attempts", "-1"},
      {"maximum_total_attempts", R"("3")"},
      {"input_token_estimate", "1e3"},
      {"output_guardrail", R"("Stream")"},
      {"output_guardrail", "null"},
      {"backoff", R"({"base_delay_ms":1})"},
      {"backoff", R"({"type":"linear"})"},
      {"backoff", R"({"type":5})"},
      {"backoff", R"({"type":"exponential","base_delay_ms":1,"max_delay_ms":2,"multiplier":2,"jitter":1})"},
      {"backoff", R"({"type":"exponential","base_delay_ms":1,"multiplier":2})"},
      {"backoff", R"({"type":"exponential","base_delay_ms":1.0,"max_delay_ms":2,"multiplier":2})"},
      {"backoff", R"("none")"},
      {"throttle_redial", R"({"max_attempts":2,"base_delay_ms":5})"},
      {"guardrail_output_plan", R"({"checks":[]})"},
      {"envelope", "7"},
      {"web_search", R"({"requests":-1})"},
      {"tool_search", "[]"},
  };
  for (const Case& c : cases) {
    auto a = read_with({{c.key, c.value}});
    EXPECT_FALSE(a) << c.key << " = " << (c.value ? c.value : "(absent)");
  }
  // Only scalars are listed, because a top-level array is a form the reader does take: the
  // record's values by position.
  for (const char* doc : {"\"text\"", "7", "true", "null"}) {
    EXPECT_FALSE(admission::read_admission(parse(doc))) << doc;
  }
}

TEST(AdmissionRecord, TextReaderRefusesAKeyGivenTwiceThatTheParsedValueKeeps) {
  // Why the road falls back to the parsed value when the text does not read.
  std::string text = jsonio::compact_json(minimal());
  // Position 1 is just inside the opening brace, so "first" comes before the document's own alias
  // "a". The parsed value keeps the later of the two, hence the "a" expected below.
  text.insert(1, R"("alias":"first",)");
  auto from_text = admission::read_admission_text(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().message, "duplicate field `alias`");
  auto from_value = admission::read_admission(parse(text));
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(from_value->alias, "a");
}

// What the two readings of one reply must agree on: the record's members
// as plain values (doubles compare by value, so -0.0 equals 0.0).
boost::json::value summary(const Admission& a) {
  boost::json::array route;
  for (const auto& r : a.route) {
    boost::json::object headers;
    // Built as an object, so a header name that came twice would keep its last value, and the
    // order of the headers does not count in the comparison.
    for (const auto& [name, value] : r.headers) headers[name] = value;
    boost::json::object rung{{"provider", r.provider},
                             {"deployment_id", r.deployment_id},
                             {"headers", std::move(headers)},
                             {"timeout_seconds", r.timeout_seconds},
                             {"upstream_payload", r.upstream_payload},
                             {"idempotency_key", r.idempotency_key}};
    // An absent body becomes null and does not drop the key, so both summaries have the same shape
    // and differ only in values.
    rung["upstream_body"] = r.upstream_body ? boost::json::value(*r.upstream_body) : nullptr;
    route.push_back(std::move(rung));
  }
  boost::json::array ignored;
  for (const auto& p : a.ignored_parameters) ignored.push_back(boost::json::value(p));
  // A member takes part in the raw-text comparison only if it is listed here. A new case that
  // turns on another member needs that member added, or the two readings would compare equal
  // whatever it held.
  boost::json::object out{{"request_id", a.request_id},
                          {"alias", a.alias},
                          {"stream", a.stream},
                          {"route_reason", a.route_reason},
                          {"route", std::move(route)},
                          {"ignored_parameters", std::move(ignored)},
                          {"maximum_total_attempts", a.maximum_total_attempts},
                          {"refusal_failover", a.refusal_failover}};
  out["maximum_output_tokens"] = a.maximum_output_tokens ? boost::json::value(*a.maximum_output_tokens) : nullptr;
  out["backoff_multiplier"] = a.backoff ? boost::json::value(a.backoff->multiplier) : nullptr;
  return out;
}

// The ten required keys as raw text, `members` added after them and `rung`
// as the one rung of the route (none when empty).
std::string raw_document(std::string_view members, std::string_view rung = "") {
  // Joined as text because a JSON tree would lose what these cases are about: a repeated key, an
  // escaped spelling, "-0" or "1e0". `members` must bring its own leading comma: `,"alias":"b"`
  // gives a second alias after the first.
  std::string text = R"({"request_id":"r1","alias":"a","alias_revision_id":"rev","stream":true,
    "include_usage":false,"exact_model_id":"m","route_reason":"why","route":[)";
  text.append(rung);
  text.append(R"(],"maximum_total_attempts":3,"maximum_same_deployment_attempts":2)");
  text.append(members);
  text.push_back('}');
  return text;
}

// One rung as raw text, `members` added after its required keys.
std::string raw_rung(std::string_view members, std::string_view timeout = "30",
                     std::string_view headers = R"({"x-a":"1"})") {
  // The headers and the timeout are pasted in unparsed, so a case can repeat a header name or
  // spell the seconds "3E1". As in `raw_document`, `members` starts with a comma unless it is
  // empty.
  std::string text = R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible",
    "url":"https://api.example.com/v1","idempotency_key":"k","headers":)";
  text.append(headers);
  text.append(R"(,"timeout_seconds":)");
  text.append(timeout);
  text.append(members);
  text.push_back('}');
  return text;
}

// The road reads the admission from the control plane's text first and
// falls back to the parsed value when the text reader refuses. So wherever
// the text reader accepts, the value reader must accept the same record;
// where only the text reader refuses (a key given twice in a record), the
// value reader decides.
TEST(AdmissionRecord, TextAndValueReadersAgreeOnRawTexts) {
  // There is no verdict for a document that only the text reader takes, since that must not
  // happen.
  enum class Verdict { both_read, both_refuse, value_only };
  struct Case {
    const char* name;
    std::string text;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"white space everywhere", " \n{\t\"request_id\" : \"r1\" ,\r\n \"alias\":\"a\",\"alias_revision_id\":\"rev\","
       "\"stream\" : true,\"include_usage\":false,\"exact_model_id\":\"m\",\"route_reason\":\"why\","
       "\"route\" : [ ] , \"maximum_total_attempts\" : 3 ,\"maximum_same_deployment_attempts\":2 } \n",
       Verdict::both_read},
      {"minus zero count", raw_document(R"(,"maximum_output_tokens":-0)"), Verdict::both_read},
      {"minus zero seconds", raw_document("", raw_rung("", "-0")),
       Verdict::both_read},
      {"minus zero in the payload", raw_document("", raw_rung(R"(,"upstream_payload":{"t":-0,"u":-0.0})")),
       Verdict::both_read},
      {"exponent count", raw_document(R"(,"maximum_output_tokens":1e0)"), Verdict::both_refuse},
      {"exponent seconds", raw_document("", raw_rung("", "3E1")),
       Verdict::both_read},
      {"exponent multiplier",
       raw_document(R"(,"backoff":{"type":"exponential","base_delay_ms":1,"max_delay_ms":9,"multiplier":15e-1})"),
       Verdict::both_read},
      {"escaped keys", raw_document(R"(,"refusal\u005ffailover":true,"maximum_output\u005Ftokens":7)"),
       Verdict::both_read},
      {"escaped values", raw_document(R"(,"ignored_parameters":["\u00e9\ud83d\ude00","a\/b\"c\\"])"),
       Verdict::both_read},
      {"key twice", raw_document(R"(,"alias":"b")"), Verdict::value_only},
      {"key twice once escaped", raw_document(R"(,"\u0061lias":"b")"), Verdict::value_only},
      {"key twice in a rung", raw_document("", raw_rung(R"(,"provider":"q")")), Verdict::value_only},
      {"key twice in the backoff, which is read whole as a tree",
       raw_document(R"(,"backoff":{"type":"none","type":"exponential","base_delay_ms":1,"max_delay_ms":9,"multiplier":2})"),
       Verdict::both_read},
      {"key twice in a nested record",
       raw_document(R"(,"throttle_redial":{"max_attempts":1,"base_delay_ms":5,"max_delay_ms":9,"max_attempts":2})"),
       Verdict::value_only},
      {"key twice in the headers", raw_document("", raw_rung("", "30", R"({"x-b":"1","x-b":"2"})")),
       Verdict::both_read},
      {"key twice in the payload", raw_document("", raw_rung(R"(,"upstream_payload":{"a":1,"b":[{"c":1,"c":2}],"a":3})")),
       Verdict::both_read},
      {"key twice in an unknown member", raw_document(R"(,"future":{"x":1,"x":{"y":2,"y":3}})"), Verdict::both_read},
      {"largest count", raw_document(R"(,"maximum_output_tokens":18446744073709551615)"), Verdict::both_read},
      {"count past the largest", raw_document(R"(,"maximum_output_tokens":18446744073709551616)"),
       Verdict::both_refuse},
      {"huge integers in the payload",
       raw_document("", raw_rung(R"(,"upstream_payload":{"n":123456789012345678901234567890,"m":-9223372036854775809})")),
       Verdict::both_read},
      {"huge integer in an unknown member", raw_document(R"(,"future":[-99999999999999999999999])"),
       Verdict::both_read},
      {"positional", R"([ "r1", "a", "rev", true, false, "m", "why", [ )" + raw_rung("") + R"( ], [ ], 3, 2 ])",
       Verdict::both_read},
      {"positional with a positional rung", R"(["r1","a","rev",true,false,"m","why",[["p","d","","openai_compatible",
        "u",{"x":"1"},"",false,false,false,1.5,{"n":1},null,null,null,false,false,[],false,false,{},false,"k"]],[],3,2])",
       Verdict::both_read},
      {"positional, one value short", R"(["r1","a","rev",true,false,"m","why",[],[],3])", Verdict::both_refuse},
      {"positional, every value", R"(["r1","a","rev",true,false,"m","why",[],[],3,2,null,null,false,null,null,
        "off",false,null,null,7,null,null,null])",
       Verdict::both_read},
      {"positional, a value too many", R"(["r1","a","rev",true,false,"m","why",[],[],3,2,null,null,false,null,null,
        "off",false,null,null,7,null,null,null,"extra"])",
       Verdict::both_refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text must be valid JSON, even where both readers refuse it, so a refusal below comes
    // from the record's rules and not from the grammar.
    auto tree = jsonio::parse(c.text);
    ASSERT_TRUE(tree) << tree.error().text();
    // The raw text goes in, not the tree written out again, which would already have dropped
    // repeated keys and unusual spellings.
    auto from_text = admission::read_admission_text(c.text);
    auto from_value = admission::read_admission(*tree);
    switch (c.verdict) {
      case Verdict::both_read:
        ASSERT_TRUE(from_text) << from_text.error().text();
        ASSERT_TRUE(from_value) << from_value.error().text();
        // Summaries are compared as trees; the compact texts are printed only on a mismatch, to
        // show where the two differ.
        EXPECT_EQ(summary(*from_text), summary(*from_value))
            << jsonio::compact_json(summary(*from_text)) << "\n" << jsonio::compact_json(summary(*from_value));
        break;
      case Verdict::both_refuse:
        ASSERT_FALSE(from_text);
        ASSERT_FALSE(from_value);
        // Only the member blamed has to match here; the wording may differ, unlike in `read_with`.
        EXPECT_EQ(from_text.error().member, from_value.error().member);
        break;
      case Verdict::value_only:
        // Nothing after this depends on either check, so they are not fatal and the remaining
        // cases still run.
        EXPECT_FALSE(from_text);
        EXPECT_TRUE(from_value) << from_value.error().text();
        break;
    }
  }
}

Admission with_route(std::vector<boost::json::value> rungs, std::vector<std::pair<std::string, const char*>> changes = {}) {
  boost::json::array route;
  for (auto& r : rungs) route.push_back(std::move(r));
  boost::json::object doc = minimal();
  for (const auto& [key, text] : changes) {
    if (text != nullptr) doc[key] = parse(text);
  }
  // Set after the changes, so the rungs given win over any "route" among them.
  doc["route"] = std::move(route);
  auto a = admission::read_admission(doc);
  EXPECT_TRUE(a) << a.error().text();
  // After a failed read the test goes on with a default admission, so later failures in the same
  // test may only follow from the first.
  return a ? std::move(*a) : Admission{};
}

TEST(AdmissionQuestions, StreamIncremental) {
  const auto exposed = rung({{"reasoning_output_exposed", "true"}});
  // The first rung is plain and the second exposes reasoning output, so one admission gives
  // different answers at indexes 0 and 1.
  Admission a = with_route({rung({}), exposed}, {{"output_guardrail", R"("stream")"}});
  EXPECT_TRUE(a.stream_incremental(0));
  EXPECT_FALSE(a.stream_incremental(1));
  EXPECT_TRUE(a.stream_incremental(2));  // past the route: the first five rules only
  // Rounds are added to a copy directly, leaving the first admission as it was; a single empty
  // round is enough to turn the answer.
  Admission searched = a;
  searched.tool_search_rounds.emplace_back();
  EXPECT_FALSE(searched.stream_incremental(0));
  for (auto change : std::vector<std::pair<std::string, const char*>>{
           {"output_guardrail", R"("buffer")"}, {"stream", "false"}, {"web_search", "{}"},
           {"tool_search", R"({"tool_name":"t"})"}}) {
    // The change comes after the "stream" mode and is applied later, so the "buffer" case
    // overwrites it. The others keep "stream" and alter one thing, each starting from the setup
    // that gave true above.
    Admission b = with_route({rung({})}, {{"output_guardrail", R"("stream")"}, change});
    EXPECT_FALSE(b.stream_incremental(0)) << change.first;
  }
}

TEST(AdmissionQuestions, ResponsesEnvelopeSwitchesPerRung) {
  Admission a = with_route({rung({{"reasoning_output_exposed", "true"}}), rung({{"reasoning_output_hidden", "true"}})},
                           {{"envelope", R"({"temperature":0.5})"}});
  auto first = a.responses_envelope_at(0);
  EXPECT_TRUE(first.reasoning_output_exposed);
  EXPECT_TRUE(first.reasoning_displayed);
  EXPECT_FALSE(first.reasoning_summaries_suppressed);
  EXPECT_EQ(first.temperature, boost::json::value(0.5));
  auto hidden = a.responses_envelope_at(1);
  EXPECT_FALSE(hidden.reasoning_output_exposed);
  EXPECT_FALSE(hidden.reasoning_displayed);
  EXPECT_TRUE(hidden.reasoning_summaries_suppressed);
  // Index 5 is past the two rungs and still gets an answer: nothing exposed or displayed, and
  // summaries suppressed.
  auto past = a.responses_envelope_at(5);
  EXPECT_FALSE(past.reasoning_output_exposed || past.reasoning_displayed);
  EXPECT_TRUE(past.reasoning_summaries_suppressed);
  EXPECT_FALSE(a.envelope->reasoning_displayed);  // the admission keeps its own copy

  for (auto guarded : std::vector<std::pair<std::string, const char*>>{
           {"output_guardrail", R"("buffer")"}, {"guardrail_output_plan", R"({"max_response_bytes":1,"checks":[]})"}}) {
    Admission b = with_route({rung({})}, {guarded});
    EXPECT_FALSE(b.responses_envelope_at(0).reasoning_displayed) << guarded.first;
  }
  // With neither a route nor an envelope in the document the question still answers, and its tools
  // are an empty array and not null.
  Admission plain = with_route({});
  EXPECT_EQ(plain.responses_envelope_at(0).tools, boost::json::value(boost::json::array()));
}

TEST(AdmissionQuestions, PreservesChatProbabilities) {
  struct Case {
    std::vector<boost::json::value> rungs;
    const char* mode;
    bool expected;
  };
  // The payload counts only when it is an object whose "logprobs" is exactly true: 1, or the same
  // object inside an array, leaves the answer true even under "buffer". With "off", stop sequences
  // beside it turn the answer, and so does another dialect. The last case has a plain first rung,
  // so looking at that one alone would give the wrong answer.
  const std::vector<Case> cases = {
      {{}, R"("stream")", true},
      {{rung({{"upstream_payload", R"({"logprobs":true})"}})}, R"("off")", true},
      {{rung({{"upstream_payload", R"({"logprobs":true})"}})}, R"("buffer")", false},
      {{rung({{"upstream_payload", R"({"logprobs":false})"}})}, R"("buffer")", true},
      {{rung({{"upstream_payload", R"({"logprobs":1})"}})}, R"("buffer")", true},
      {{rung({{"upstream_payload", R"([{"logprobs":true}])"}})}, R"("buffer")", true},
      {{rung({{"upstream_payload", R"({"logprobs":true})"}, {"stop_sequences", R"(["x"])"}})}, R"("off")", false},
      {{rung({}), rung({{"upstream_payload", R"({"logprobs":true})"}, {"dialect", R"("anthropic_messages")"}})},
       R"("off")", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Admission a = with_route(cases[i].rungs, {{"output_guardrail", cases[i].mode}});
    // The cases carry no names, so the index is what identifies a failing one.
    EXPECT_EQ(a.preserves_chat_probabilities(), cases[i].expected) << "case " << i;
  }
}

TEST(ServedHeaders, OrderAndConditionalMarkers) {
  Admission a = with_route({rung({{"exact_model_id", R"("m0")"}, {"zdr_constrained", "true"}}),
                            rung({{"provider", R"("p1")"}, {"deployment_id", R"("d1")"}})});
  using Pairs = admission::HeaderPairs;
  // Pairs are compared in sequence, so this fixes the order of the headers as well as their
  // values. Rung 1 names no model of its own, so the canonical model is the admission's "m"; rung
  // 0 below has "m0" and that wins.
  EXPECT_EQ(admission::served_headers(a, std::nullopt, {1, false, false}),
            (Pairs{{"x-request-id", "r1"},
                   {"x-gateway-alias", "a"},
                   {"x-gateway-alias-revision", "rev"},
                   {"x-gateway-canonical-model", "m"},
                   {"x-gateway-provider", "p1"},
                   {"x-gateway-deployment", "d1"},
                   {"x-gateway-route-depth", "1"},
                   {"x-gateway-route-reason", "why"}}));
  // The client's own id goes in fourth place, ahead of the model, while the three markers come
  // last. Both flags are set together here.
  EXPECT_EQ(admission::served_headers(a, std::string("c9"), {0, true, true}),
            (Pairs{{"x-request-id", "r1"},
                   {"x-gateway-alias", "a"},
                   {"x-gateway-alias-revision", "rev"},
                   {"x-client-request-id", "c9"},
                   {"x-gateway-canonical-model", "m0"},
                   {"x-gateway-provider", "p"},
                   {"x-gateway-deployment", "d"},
                   {"x-gateway-route-depth", "0"},
                   {"x-gateway-route-reason", "why"},
                   {"x-gateway-zdr-constrained", "true"},
                   {"x-gateway-replay-repair", "encrypted_reasoning_stripped"},
                   {"x-gateway-warning", "empty_completion"}}));
  // Depth 2 is past the two rungs. The provider and deployment headers are still sent, only empty,
  // so the count stays at the eight of the plain case.
  auto past = admission::served_headers(a, std::nullopt, {2, false, false});
  // Fatal, because the lines below index into the list and a shorter one would be read past its
  // end.
  ASSERT_EQ(past.size(), 8u);
  EXPECT_EQ(past[4], (std::pair<std::string, std::string>{"x-gateway-provider", ""}));
  EXPECT_EQ(past[5], (std::pair<std::string, std::string>{"x-gateway-deployment", ""}));
}

}  // namespace
