// OpenAI Responses field readers, hosted item types, and the shape limits and
// byte measure of token-probability records.
#include <gtest/gtest.h>

#include "dialects/openai/fields.h"
#include "dialects/openai/hosted/item_types.h"
#include "dialects/responses_logprobs/byte_counter.h"
#include "dialects/responses_logprobs/item_events.h"
#include "dialects/responses_logprobs/records.h"
#include "jsonio/reader.h"

namespace {

namespace openai = dialects::openai;
namespace rl = dialects::responses_logprobs;

// Parses test input. Text that does not parse records a non-fatal failure and yields a null value,
// so a caller that goes on to as_object() gets an exception from Boost.JSON rather than an empty
// object.
boost::json::value json(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

TEST(OpenAiFields, IndexAndIdentity) {
  struct Case {
    std::string member;
    // One column serves both outcomes: a success is compared as its decimal digits, a failure as
    // its message, so a row also fixes which of the two messages is given.
    std::string result;  // the index, or the failure's message
  };
  // The accepted range ends at 2^32 - 1. The next value and 2^63 - 1 are range errors, but 2^64 -
  // 1 gets the type message: Boost.JSON holds integers above 2^63 - 1 as uint64, and the reader is
  // expected to treat that kind as no integer.
  const Case indexes[] = {
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "L exceeds the supported range"},
      {"9223372036854775807", "L exceeds the supported range"},
      {"18446744073709551615", "L must be a non-negative integer"},
      {"-1", "L must be a non-negative integer"},
      {"1.5", "L must be a non-negative integer"},
      {"\"3\"", "L must be a non-negative integer"},
      {"null", "L must be a non-negative integer"},
  };
  for (const Case& c : indexes) {
    auto got = openai::openai_index(json(R"({"i":)" + c.member + "}").as_object(), "i", "L");
    EXPECT_EQ(got ? std::to_string(*got) : got.error().safe_message, c.result) << c.member;
  }
  // A missing member gives the same message as an explicit null.
  EXPECT_EQ(openai::openai_index(json("{}").as_object(), "i", "L").error().safe_message,
            "L must be a non-negative integer");

  // This is 768 bytes but 256 characters, and it is accepted below, so the length limit counts
  // characters and not bytes.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xE2\x82\xAC";  // 256 three-byte characters
  // Both ends of the length range are pinned: 256 characters pass, 257 and zero fail with one
  // shared message. A value that is not a string fails earlier, with a message about its type.
  const Case ids[] = {
      {"\"a\"", "a"},
      {"\"" + std::string(256, 'x') + "\"", std::string(256, 'x')},
      {"\"" + wide + "\"", wide},
      {"\"" + std::string(257, 'x') + "\"", "L must contain between 1 and 256 characters"},
      {"\"\"", "L must contain between 1 and 256 characters"},
      {"7", "L must be text"},
      {"null", "L must be text"},
  };
  for (const Case& c : ids) {
    auto got = openai::openai_identity(json(R"({"id":)" + c.member + "}").as_object(), "id", "L");
    EXPECT_EQ(got ? *got : got.error().safe_message, c.result) << c.member;
  }
  // The result has two layers: the outer one says whether reading succeeded, the inner one whether
  // there was an identity. Null is a success with nothing inside.
  auto absent = openai::optional_openai_identity(json(R"({"id":null})").as_object(), "id", "L");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // An empty string does not count as absent; it fails at the outer layer, as it does for the
  // required identity.
  EXPECT_FALSE(openai::optional_openai_identity(json(R"({"id":""})").as_object(), "id", "L"));
}

TEST(OpenAiFields, StatusPhaseCallerAndErrorCodes) {
  EXPECT_EQ(*openai::openai_status(json(R"({"status":"incomplete"})").as_object()),
            events::ProviderOutputItemStatus::incomplete);
  // A null status is a successful read that holds no status, which differs from the errors for an
  // unknown word or a wrong type below.
  EXPECT_FALSE(*openai::openai_status(json(R"({"status":null})").as_object()));
  EXPECT_EQ(openai::openai_status(json(R"({"status":"done"})").as_object()).error().safe_message,
            "OpenAI output item status is invalid");
  EXPECT_EQ(openai::openai_status(json(R"({"status":1})").as_object()).error().safe_message,
            "OpenAI output item status must be text");
  EXPECT_EQ(*openai::openai_message_phase(json(R"({"phase":"commentary"})").as_object()),
            events::MessagePhase::commentary);
  // Matching is case-sensitive: "commentary" is a phase, "Commentary" is an error.
  EXPECT_EQ(openai::openai_message_phase(json(R"({"phase":"Commentary"})").as_object()).error().safe_message,
            "OpenAI assistant message phase is invalid");
  EXPECT_EQ(openai::openai_message_phase(json(R"({"phase":[]})").as_object()).error().safe_message,
            "OpenAI assistant message phase must be text");
  auto caller = openai::optional_openai_caller(json(R"({"caller":{"type":"x"}})").as_object(), "C");
  ASSERT_TRUE(caller && *caller);
  // The caller object comes back unchanged, and its unknown type "x" is not rejected; what is
  // refused is a value that is no object.
  EXPECT_EQ(**caller, json(R"({"type":"x"})"));
  EXPECT_EQ(openai::optional_openai_caller(json(R"({"caller":1})").as_object(), "C").error().safe_message,
            "C must be an object");

  // Integers, negative ones included, become their decimal text and strings are taken as they are.
  // A fraction, null, boolean or object gives no code at all instead of an error.
  const std::pair<std::string, std::optional<std::string>> codes[] = {
      {"429", "429"}, {"-5", "-5"}, {"\"rate_limit\"", "rate_limit"}, {"1.5", std::nullopt},
      {"null", std::nullopt}, {"true", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& [text, code] : codes) {
    boost::json::value v = json(text);
    EXPECT_EQ(openai::error_code_text(&v), code) << text;
  }
  // The function takes a pointer, so a null pointer must be accepted and gives no code.
  EXPECT_FALSE(openai::error_code_text(nullptr));
}

TEST(OpenAiHosted, ExactItemTypes) {
  for (const char* t : {"program", "mcp_call", "web_search_call", "compaction", "custom_tool_call_output",
                        "function_call_output", "additional_tools", "tool_search_output"}) {
    EXPECT_TRUE(openai::hosted::is_openai_hosted_item_type(t)) << t;
  }
  // The match is on the exact text: a capital letter or a trailing space is enough to fail. Plain
  // calls are not hosted items, although "function_call_output" in the list above is.
  for (const char* t : {"message", "reasoning", "function_call", "custom_tool_call", "Web_search_call",
                        "web_search_call ", ""}) {
    EXPECT_FALSE(openai::hosted::is_openai_hosted_item_type(t)) << t;
  }
}

TEST(ResponsesLogprobs, ByteCountMatchesTheWriter) {
  // The samples cover what makes the written size differ from the size in memory: escaped quotes,
  // a control character, a two-byte character, fractions, exponents and empty containers. The
  // counter must agree with the real writer on each.
  for (const char* text : {R"([1,-2,true,null,1.5])", R"("\"")", R"({"a":[{"b":"\u0001é"}],"c":1e300})", "[]", "{}"}) {
    boost::json::value v = json(text);
    rl::ByteCounter counter;
    counter.write(v);
    EXPECT_EQ(counter.bytes(), jsonio::compact_json(v).size()) << text;
  }
  EXPECT_EQ(rl::records_retained_bytes(json("[1,-2,true,null,1.5]")).bytes, 20u);
  // The one-character string is written as an opening quote, a backslash, the escaped quote and a
  // closing quote, hence 4 bytes.
  EXPECT_EQ(rl::records_retained_bytes(json(R"("\"")")).bytes, 4u);
  rl::ByteCounter saturating;
  saturating.add(UINT64_MAX - 1);
  // A wrapping sum would come out as 3, which would pass for a tiny record under any limit; the
  // counter must stay at its maximum instead.
  saturating.add(5);
  EXPECT_EQ(saturating.bytes(), UINT64_MAX);
}

TEST(ResponsesLogprobs, RecordShapes) {
  // Builds an array of n equal candidates, with a comma before each one but the first; it is used
  // to step over the limit from 20 to 21.
  auto candidates = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"token":"t","logprob":-1})";
    return out + "]";
  };
  auto bytes = [](int n, int value) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + std::to_string(value);
    return out + "]";
  };
  struct Case {
    std::string records;
    // The expected answer when the second argument of records_are_bounded is false; the next field
    // is for true.
    bool strict;
    bool lenient;
  };
  // The two modes part in just two rows: a null top_logprobs, and a candidate with a null logprob
  // and no token. The size limits hold in both: 20 candidates pass and 21 fail, 4096 bytes pass
  // and 4097 fail, byte values stay within 0 to 255. A candidate with its own top_logprobs is
  // refused in both.
  const Case cases[] = {
      {"[]", true, true},
      {"{}", false, false},
      {R"([{"token":"","logprob":0}])", true, true},
      {R"([{"token":"a","logprob":-0.5,"bytes":null}])", false, false},
      {R"([{"token":"a"}])", false, false},
      {R"([{"logprob":1}])", false, false},
      {R"([{"token":")" + std::string(257, 'x') + R"(","logprob":1}])", false, false},
      {R"([{"token":"a","logprob":1,"top_logprobs":)" + candidates(20) + "}]", true, true},
      {R"([{"token":"a","logprob":1,"top_logprobs":)" + candidates(21) + "}]", false, false},
      {R"([{"token":"a","logprob":1,"bytes":)" + bytes(4096, 255) + "}]", true, true},
      {R"([{"token":"a","logprob":1,"bytes":)" + bytes(4097, 1) + "}]", false, false},
      {R"([{"token":"a","logprob":1,"bytes":[256]}])", false, false},
      {R"([{"token":"a","logprob":1,"bytes":[-1]}])", false, false},
      {R"([{"token":"a","logprob":1,"top_logprobs":null}])", false, true},
      {R"([{"token":"a","logprob":1,"top_logprobs":[{"logprob":null}]}])", false, true},
      {R"([{"token":"a","logprob":1,"top_logprobs":[{"token":"b","logprob":1,"top_logprobs":[]}]}])", false, false},
      {R"([{"token":"a","logprob":1,"top_logprobs":[7]}])", false, false},
      {R"([3])", false, false},
  };
  for (const Case& c : cases) {
    boost::json::value v = json(c.records);
    EXPECT_EQ(rl::records_are_bounded(v, false), c.strict) << c.records.substr(0, 80);
    EXPECT_EQ(rl::records_are_bounded(v, true), c.lenient) << c.records.substr(0, 80);
  }
  // The size limit is on the compact text: exactly 1 MiB passes.
  const std::string fixed = R"([{"token":"","logprob":0}])";
  // The room left beside the 26 bytes of the fixed record. The extra member costs 9 bytes before
  // its content (a comma, the quoted name, a colon and two quotes), so pad - 9 letters land
  // exactly on the limit.
  const std::size_t pad = rl::kMaxRecordsBytes - fixed.size();
  std::string at_limit = R"([{"token":"","logprob":0,"pad":")" + std::string(pad - 9, 'p') + R"("}])";
  // Guards the arithmetic above: were the text shorter than the limit, the pass below would prove
  // nothing about the boundary.
  ASSERT_EQ(jsonio::compact_json(json(at_limit)).size(), rl::kMaxRecordsBytes);
  EXPECT_TRUE(rl::records_are_bounded(json(at_limit), false));
  // One more letter, so the compact text is one byte over the limit.
  std::string over = R"([{"token":"","logprob":0,"pad":")" + std::string(pad - 8, 'p') + R"("}])";
  EXPECT_FALSE(rl::records_are_bounded(json(over), false));
}

TEST(ResponsesLogprobs, FinishedItemsAndTerminals) {
  auto item = json(R"({"id":"msg_1","type":"message","content":[{"type":"output_text","logprobs":[]},"x",{"type":"output_text"},{"logprobs":null}]})");
  auto events = rl::item_done_events(4, item.as_object());
  ASSERT_TRUE(events);
  // Four content parts give two events: the string part and the part with no logprobs member are
  // skipped. The content index stays the position in the array, so the second event has 3 and not
  // 1.
  ASSERT_EQ(events->size(), 2u);
  const auto* first = (*events)[0].get_if<events::Event::ProviderResponsesLogprobs>();
  const auto* second = (*events)[1].get_if<events::Event::ProviderResponsesLogprobs>();
  EXPECT_EQ(first->output_index, 4u);
  EXPECT_EQ(first->content_index, 0u);
  EXPECT_EQ(first->phase, "item_done");
  EXPECT_EQ(second->content_index, 3u);
  // A logprobs member that is null still makes an event, which carries the null; the part needs no
  // type either.
  EXPECT_TRUE(second->records.is_null());
  // An item without an id gives no events, and that is not an error.
  EXPECT_TRUE(rl::item_done_events(0, json(R"({"content":[{"logprobs":[]}]})").as_object())->empty());

  // A finished item's records past the shape limits fail without fail-over.
  auto bad = rl::item_done_events(0, json(R"({"id":"m","content":[{"logprobs":[{"token":"a"}]}]})").as_object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().safe_message, "Responses probability records exceeded the supported shape");
  EXPECT_FALSE(bad.error().failover_eligible);

  auto response = json(
      R"({"output":[{"type":"reasoning","id":"rs"},{"type":"message","id":"m1","content":[{"logprobs":[]}]},{"type":"message","id":"m2","output_index":7,"content":[]},{"type":"message","id":"m3","output_index":9,"content":[{"logprobs":null}]}]})");
  auto terminal = rl::terminal_events(response.as_object());
  ASSERT_TRUE(terminal);
  // The reasoning item and the message with empty content give nothing. The message "m1" has no
  // output_index, so its position 1 is used; "m3" keeps its own 9 although it stands at position
  // 3.
  ASSERT_EQ(terminal->size(), 2u);
  EXPECT_EQ((*terminal)[0].get_if<events::Event::ProviderResponsesLogprobs>()->output_index, 1u);
  EXPECT_EQ((*terminal)[1].get_if<events::Event::ProviderResponsesLogprobs>()->output_index, 9u);
  EXPECT_EQ((*terminal)[1].get_if<events::Event::ProviderResponsesLogprobs>()->phase, "terminal");
  // The index is read before the content.
  auto bad_index = rl::terminal_events(json(R"({"output":[{"type":"message","id":"m","output_index":"1"}]})").as_object());
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().safe_message, "OpenAI output_index must be a non-negative integer");
  // An output that is not an array is read as having no items, without an error.
  EXPECT_TRUE(rl::terminal_events(json(R"({"output":{}})").as_object())->empty());
}

}  // namespace
