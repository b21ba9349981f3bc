// The capture record: its JSON in the full and update forms, member sizes,
// validity, memory estimate and the storable reasoning and thought parts.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture/budget/encode/limited.h"
#include "capture/record/reader.h"
#include "capture/record/record.h"
#include "capture/record/writer.h"
#include "support/capture_json.h"

namespace {

using capture::record::Protocol;
using capture::record::Record;
using capture::record::Response;
using testing_support::json;
using testing_support::nul;

// Builds a small valid record that the tests then alter. Optional members stay unset, so a test
// sees just what it adds. The context is shared and const, so a test that needs another one must
// replace the whole pointer. The capture time ends in .5, which a double holds exactly, so it
// prints back unchanged.
Record sample() {
  Record r;
  r.request.request_id = "req_1";
  r.request.scope = {"org", "ident", "app"};
  r.request.protocol = Protocol::responses;
  r.request.context = std::make_shared<const boost::json::value>(json(R"({"schema_version":1,"request":{}})"));
  r.captured_at = 1700000000.5;
  return r;
}

// Serializes a record that is expected to succeed, by default with a limit too large to matter. It
// uses EXPECT because the ASSERT macros only work in functions returning void, and it reads
// error() only when there is one. Tests that expect a failure call serialize_update themselves.
std::string write(const Record& r, bool update = false, std::uint64_t limit = UINT64_MAX) {
  capture::budget::encode::Limited out(limit);
  auto result = r.serialize_update(out, update);
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return out.take();
}

// Unset members are mostly written as null, and the thought parts as an empty array, so readers
// find a fixed set of keys. Transport and provider_logprobs are the exceptions: they are left out
// entirely when absent.
TEST(CaptureRecord, MinimalRecordWritesEveryMemberInOrder) {
  EXPECT_EQ(write(sample()),
            R"({"schema_version":1,"request":{"request_id":"req_1","scope":{"organization_id":"org",)"
            R"("identity_id":"ident","application_id":"app"},"protocol":"responses","model_id":null,)"
            R"("context":{"schema_version":1,"request":{}}},"response":null,"provider_reasoning":null,)"
            R"("provider_reasoning_source_json":null,"provider_tool_calls_json":null,"deployment_id":null,)"
            R"("metrics":null,"gemini_thought_parts":[],"gemini_thought_parts_source_json":null,)"
            R"("captured_at":1700000000.5})");
}

// The expected text is derived from the full form by two edits, which proves that the forms differ
// nowhere else. The model and deployment are set so that real values, not only nulls, are
// compared.
TEST(CaptureRecord, UpdateFormHasSchemaTwoAndNoContext) {
  Record r = sample();
  r.request.model_id = "m";
  r.deployment_id = "dep";
  std::string full = write(r);
  std::string update = write(r, true);
  std::string expected = full;
  // The first match is the record's own version, since it is the first member. The key with its
  // quotes, the colon and the digit make 18 characters.
  expected.replace(expected.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  // Removes the context with its leading comma but leaves the brace that closes the request. The
  // version number inside the context goes with it and never changes to 2.
  expected.erase(expected.find(",\"context\":"), std::string(R"(,"context":{"schema_version":1,"request":{}})").size());
  EXPECT_EQ(update, expected);
}

// Fills the members that the minimal record leaves out, then checks key order and the nested text
// separately.
TEST(CaptureRecord, FullRecordWritesTransportMetricsThoughtsAndInjectedLogprobs) {
  Record r = sample();
  r.response = Response{Response::Json{std::nullopt, json(R"({"ok":true})"), 200}};
  r.transport = json(R"({"t":1})");
  r.provider_tool_calls_json = R"([{"a":1}])";
  capture::metrics::Metrics m;
  m.started_at = 10.0;
  // JSON has no infinity, so this time must be written as null, just like one that was never set.
  m.terminal_at = std::numeric_limits<double>::infinity();
  m.duration_ms = 1.5;
  events::Usage usage;
  usage.input_tokens = 3;
  usage.cache_creation_input_tokens = 1;
  usage.billed_units = events::BilledUnits{"audio", "second", 1500};
  m.usage = usage;
  m.usage_complete = true;
  r.metrics = m;
  r.gemini_thought_parts.push_back(std::make_shared<const boost::json::value>(json(R"({"thought":true})")));
  capture::logprobs::Captured lp;
  logprobs::TokenLogprob token;
  token.token = "Hi";
  token.logprob = -0.5;
  token.bytes = std::vector<std::uint8_t>{72, 105};
  // A NaN logprob and missing bytes must both become null. The initializer gives bytes before
  // logprob, while the written order is the reverse.
  token.top_logprobs.push_back({"Ho", std::nullopt, std::nan("")});
  lp.content.push_back(token);
  r.provider_logprobs = lp;

  // Logprobs that are held but not marked as injected stay out of the output. Setting the flag is
  // the only change before the second write.
  std::string not_injected = write(r);
  EXPECT_EQ(not_injected.find("provider_logprobs"), std::string::npos);

  r.provider_logprobs->logprobs_injected = true;
  std::string text = write(r);
  auto v = json(text);
  const auto& o = v.get_object();
  // The parsed object keeps its keys in the order they were read, so this list shows the written
  // order. Transport comes right after the response, and the logprobs come last, after
  // captured_at.
  std::vector<std::string> keys;
  for (const auto& m2 : o) keys.emplace_back(m2.key());
  std::vector<std::string> want{"schema_version", "request", "response", "transport", "provider_reasoning",
                                "provider_reasoning_source_json", "provider_tool_calls_json", "deployment_id",
                                "metrics", "gemini_thought_parts", "gemini_thought_parts_source_json",
                                "captured_at", "provider_logprobs"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(testing_support::compact(o.at("response")),
            R"({"kind":"json","status":200,"body":{"ok":true},"source_json":null})");
  // The tool calls stay a string that contains JSON. They are not expanded into an array in the
  // record.
  EXPECT_EQ(o.at("provider_tool_calls_json"), boost::json::value(R"([{"a":1}])"));
  EXPECT_EQ(testing_support::compact(o.at("metrics")),
            R"({"started_at":10.0,"first_token_at":null,"terminal_at":null,"duration_ms":1.5,)"
            R"("usage":{"input_tokens":3,"output_tokens":null,"cached_input_tokens":null,)"
            R"("cache_creation_input_tokens":1,"reasoning_tokens":null,)"
            R"("billed_units":{"kind":"audio","variant":"second","quantity_milli":1500}},"usage_complete":true})");
  EXPECT_EQ(testing_support::compact(o.at("provider_logprobs")),
            R"({"logprobs_injected":true,"truncated":false,"content":[{"token":"Hi","logprob":-0.5,)"
            R"("bytes":[72,105],"top_logprobs":[{"token":"Ho","logprob":null,"bytes":null}]}],)"
            R"("refusal":[],"nul_replaced":false})");
}

// A NUL in the reasoning is stored as U+FFFD, and the original is kept as an escaped JSON string
// in the source member. That generated source takes the place of one already set on the record.
TEST(CaptureRecord, ReasoningWithNulIsStoredReplacedWithItsSourceString) {
  Record r = sample();
  r.provider_reasoning = nul("a\\0b");
  r.provider_reasoning_source_json = "stored source is replaced";
  auto v = json(write(r));
  // The literal is split because the letter b is a hex digit and would otherwise be read as part
  // of the preceding escape.
  EXPECT_EQ(v.at("provider_reasoning"), boost::json::value("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(v.at("provider_reasoning_source_json"), boost::json::value(R"("a\u0000b")"));

  // With no NUL there is nothing to replace, so the source supplied by the caller is written as it
  // stands.
  r.provider_reasoning = "plain";
  auto plain = json(write(r));
  EXPECT_EQ(plain.at("provider_reasoning_source_json"), boost::json::value("stored source is replaced"));
}

// A NUL counts in object keys as well as in values. One affected part is enough for the source
// member to hold the text of the whole array, including the part that needed no change, so the
// original list can be rebuilt from that one string.
TEST(CaptureRecord, ThoughtPartWithNulKeyNormalisesEveryPartAndKeepsTheArrayText) {
  Record r = sample();
  r.gemini_thought_parts.push_back(std::make_shared<const boost::json::value>(json(R"({"a":1})")));
  r.gemini_thought_parts.push_back(std::make_shared<const boost::json::value>(json(R"({"k\u0000":2})")));
  auto v = json(write(r));
  EXPECT_EQ(testing_support::compact(v.at("gemini_thought_parts")), "[{\"a\":1},{\"k\xEF\xBF\xBD\":2}]");
  EXPECT_EQ(v.at("gemini_thought_parts_source_json"), boost::json::value(R"([{"a":1},{"k\u0000":2}])"));
}

// The limits are tested from both sides: an id of 512 bytes passes and one of 513 fails. The blank
// id ends in a Unicode em space, so the blank check must look beyond ASCII. A model may be unset
// but not empty, negative zero counts as a valid time, and the context needs an integer schema
// version, so 1.0 is refused, as well as a request that is an object.
TEST(CaptureRecord, Validity) {
  struct Case {
    const char* name;
    void (*change)(Record&);
    bool valid;
  } cases[] = {
      {"sample", [](Record&) {}, true},
      {"negative zero", [](Record& r) { r.captured_at = -0.0; }, true},
      {"negative", [](Record& r) { r.captured_at = -1; }, false},
      {"nan", [](Record& r) { r.captured_at = std::nan(""); }, false},
      {"infinite", [](Record& r) { r.captured_at = INFINITY; }, false},
      {"schema 2", [](Record& r) { r.schema_version = 2; }, false},
      {"id 512", [](Record& r) { r.request.request_id = std::string(512, 'i'); }, true},
      {"id 513", [](Record& r) { r.request.request_id = std::string(513, 'i'); }, false},
      {"blank id", [](Record& r) { r.request.request_id = " \t\xE2\x80\x83"; }, false},
      {"blank scope", [](Record& r) { r.request.scope.application_id = ""; }, false},
      {"empty model", [](Record& r) { r.request.model_id = ""; }, false},
      {"model", [](Record& r) { r.request.model_id = "m"; }, true},
      {"float schema", [](Record& r) {
         r.request.context = std::make_shared<const boost::json::value>(json(R"({"schema_version":1.0,"request":{}})"));
       }, false},
      {"request array", [](Record& r) {
         r.request.context = std::make_shared<const boost::json::value>(json(R"({"schema_version":1,"request":[]})"));
       }, false},
      {"no request", [](Record& r) {
         r.request.context = std::make_shared<const boost::json::value>(json(R"({"schema_version":1})"));
       }, false},
  };
  // Each row changes a fresh sample, so no change carries over to the next row.
  for (const auto& c : cases) {
    Record r = sample();
    c.change(r);
    EXPECT_EQ(r.valid(), c.valid) << c.name;
  }
}

// json_bytes() must equal the length of the member as written, escapes included. The scope
// therefore mixes a quote, a backslash and a two-byte character: o"rg is 4 bytes but takes 7 when
// written, with one escape and two quotes. The context adds control characters and several number
// forms.
TEST(CaptureRecord, MemberSizesEqualTheWrittenMembers) {
  Record base = sample();
  base.request.scope = {"o\"rg", "\xC3\xA9", "a\\pp"};
  base.request.context = std::make_shared<const boost::json::value>(
      json(R"({"schema_version":1,"request":{"messages":[{"content":"x\ny\u0001"}]},"n":[1.5,-3,1e300]})"));
  Response responses[] = {
      Response{Response::Json{std::nullopt, json(R"({"a":"\u0000"})"), 200}},
      Response{Response::Json{std::string("src\n"), json("[]"), 404}},
      Response{Response::Sse{boost::json::array{}, std::nullopt, 200, false, false}},
      Response{Response::Sse{json(R"([{"x":1},"[DONE]"])").get_array(), std::string("[1]"), 599, true, false}},
  };
  // Runs all four responses without and with a model id, so both the null and the string form of
  // model_id are measured.
  for (int with_model = 0; with_model < 2; ++with_model) {
    for (const auto& resp : responses) {
      Record r = base;
      if (with_model) r.request.model_id = "m\u00e9";
      r.response = resp;
      auto v = json(write(r));
      EXPECT_EQ(r.request.json_bytes(), testing_support::compact(v.at("request")).size());
      EXPECT_EQ(r.response->json_bytes(), testing_support::compact(v.at("response")).size());
    }
  }
  // A spilled response has no written form to measure, so its size is a fixed 256.
  Response spilled{Response::Spilled{nullptr, 200, true, false, false}};
  EXPECT_EQ(spilled.json_bytes(), 256u);
}

// The limit is inclusive: a budget equal to the text length succeeds with the same text, and one
// byte less gives the storage budget error.
TEST(CaptureRecord, WritesAtExactlyItsLengthAndFailsOneByteShort) {
  Record r = sample();
  r.response = Response{Response::Sse{json(R"([{"a":1}])").get_array(), std::nullopt, 200, false, true}};
  std::string text = write(r);
  EXPECT_EQ(write(r, false, text.size()), text);
  capture::budget::encode::Limited out(text.size() - 1);
  auto failed = r.serialize_update(out, false);
  // ASSERT stops the test here on an unexpected success, because the next line may only read
  // error() from a failed result.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "capture record exceeds storage budget");
}

// The limit is the largest possible, so the failure can only come from the kind of response and
// not from its size.
TEST(CaptureRecord, SpilledResponseCannotBeWritten) {
  Record r = sample();
  r.response = Response{Response::Spilled{nullptr, 200, true, false, false}};
  capture::budget::encode::Limited out(UINT64_MAX);
  auto failed = r.serialize_update(out, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the enum variant Response::Spilled cannot be serialized");
}

// The estimate is checked by differences, since the base is only known to be at least 896.
// Logprobs that retain 1000 bytes add 1064, which is their own count plus 64 for holding them, and
// the spilled response then adds 80 more.
TEST(CaptureRecord, HeapBytesAddsEachHeldPart) {
  Record r = sample();
  std::uint64_t base = r.heap_bytes();
  EXPECT_GE(base, 896u);
  r.provider_logprobs.emplace();
  r.provider_logprobs->retained_bytes = 1000;
  EXPECT_EQ(r.heap_bytes(), base + 1064);
  r.response = Response{Response::Spilled{nullptr, 200, true, false, false}};
  EXPECT_EQ(r.heap_bytes(), base + 1064 + 80);
}

// The reader accepts an object with exactly the known keys. A missing model_id is fine and a null
// context is read, but an unknown key at either level, a missing scope member, an unknown protocol
// name, text after the object, a repeated key and the positional array form are all refused.
TEST(CaptureRecordReader, BeginRequestIsReadExactly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
       R"("protocol":"messages","context":{}})", true},
      {R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
       R"("protocol":"messages","model_id":null,"context":null})", true},
      {R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
       R"("protocol":"messages","context":{},"note":1})", false},
      {R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i","application_id":"a","x":1},)"
       R"("protocol":"messages","context":{}})", false},
      {R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i"},)"
       R"("protocol":"messages","context":{}})", false},
      {R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
       R"("protocol":"chat","context":{}})", false},
      {R"({"request_id":"r","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
       R"("protocol":"messages","context":{}} x)", false},
      {R"({"request_id":"r","request_id":"s","scope":{"organization_id":"o","identity_id":"i",)"
       R"("application_id":"a"},"protocol":"messages","context":{}})", false},
      {R"(["r",{"organization_id":"o","identity_id":"i","application_id":"a"},"messages",null,{}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::record::read_request(c.text).has_value(), c.ok) << c.text;
}

// The context is returned as the slice of input it came from, without the spaces around it but
// with those inside. Parsing and writing it again would lose that spacing and turn the number,
// which does not fit in 64 bits, into a double. The nested member before it must be skipped
// correctly to reach it.
TEST(CaptureRecordReader, ContextSourceIsTheExactText) {
  auto raw = capture::record::read_context_source(R"({"skip":[1,{"a":2}], "context" :  {"a": 18446744073709551616} })");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"a": 18446744073709551616})");
}

}  // namespace
