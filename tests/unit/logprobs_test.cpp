/*
 * These tests feed JSON text to the logprobs parser and check the value or error that comes back,
 * then follow parsed deltas into JSON output, joining, refusal detection and size accounting. Most
 * inputs are assembled by the small text builders below and go through parse_text, which turns
 * them into the pointer that the parser expects. A parsed result has two layers: the read may
 * fail, and a successful read may still hold no delta. Tests therefore assert the outer layer
 * before they dereference the inner one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/event.h"
#include "events/logprobs.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "logprobs/read.h"

namespace {

using events::Event;

boost::json::value json(std::string_view text) {
  auto v = jsonio::parse(text);
  // A non-fatal check is needed here because gtest's ASSERT macros cannot be used in a function
  // that returns a value. After bad text the test is marked failed and carries on with a JSON
  // null.
  EXPECT_TRUE(v.has_value());
  return v ? *v : boost::json::value();
}

// Parses a choice's logprobs member written as JSON text ("" = absent).
logprobs::Read<std::optional<logprobs::ChoiceLogprobsDelta>> parse_text(std::string_view text,
                                                                          std::uint32_t index = 0) {
  // A null pointer means the member is missing, which the parser keeps apart from a member whose
  // value is JSON null.
  if (text.empty()) return logprobs::parse(nullptr, index);
  boost::json::value v = json(text);
  // The parsed tree dies when this function returns, so callers rely on the result holding no
  // pointer into it.
  return logprobs::parse(&v, index);
}

// The extra text lands just before the closing brace, so it must bring its own leading comma, as
// in ,"bytes":[256].
std::string token_json(std::string_view extra = "") {
  return std::string(R"({"token":"a","logprob":-0.5,"top_logprobs":[])") + std::string(extra) + "}";
}

// Builds an array of n identical valid records, so a test that uses it depends on the count alone;
// n = 0 gives "[]".
std::string channel_of(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += token_json();
  }
  return s + "]";
}

// Three inputs, three outcomes: an absent member yields no delta, null yields a delta without
// logprobs that still carries its choice index, and {} yields logprobs with both channels unset.
TEST(Logprobs, ReadsAbsentNullAndEmptyValues) {
  auto absent = parse_text("");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto null = parse_text("null", 3);
  ASSERT_TRUE(null && null->has_value());
  EXPECT_FALSE((*null)->logprobs.has_value());
  EXPECT_EQ((*null)->choice_index, 3u);

  auto empty = parse_text("{}");
  ASSERT_TRUE(empty && empty->has_value() && (*empty)->logprobs);
  EXPECT_FALSE((*empty)->logprobs->content.has_value());
  EXPECT_FALSE((*empty)->logprobs->refusal.has_value());
}

TEST(Logprobs, RefusesMalformedValuesWithExactMessages) {
  struct Case {
    std::string input;
    const char* message;
  };
  // Near neighbours pin down which check answers: 256 is an integer out of range, while -1 and 1.0
  // are turned away as not being integers. In the last two rows 4097 breaks the limit of one
  // channel, whereas 3000 and 1200 each fit but their sum of 4200 exceeds the limit for the whole
  // choice.
  const std::vector<Case> cases = {
      {"[]", "choice logprobs must be an object"},
      {R"({"content":{}})", "logprob channel must be an array"},
      {R"({"content":[1]})", "token logprob must be an object"},
      {R"({"content":[{"token":"a","logprob":0}]})", "token logprob top_logprobs must be an array"},
      {R"({"content":[{"token":"a","logprob":0,"top_logprobs":null}]})", "token logprob top_logprobs must be an array"},
      {R"({"content":[{"logprob":0,"top_logprobs":[]}]})", "logprob token must be text"},
      {R"({"content":[{"token":"a","top_logprobs":[]}]})", "logprob must be a number"},
      {R"({"content":[{"token":"a","logprob":"1","top_logprobs":[]}]})", "logprob must be a number"},
      {"{\"content\":[" + token_json(R"(,"bytes":{})") + "]}", "logprob bytes must be an array"},
      {"{\"content\":[" + token_json(R"(,"bytes":[256])") + "]}", "logprob bytes must be in range 0..255"},
      {"{\"content\":[" + token_json(R"(,"bytes":[-1])") + "]}", "logprob bytes must be integers"},
      {"{\"content\":[" + token_json(R"(,"bytes":[1.0])") + "]}", "logprob bytes must be integers"},
      {"{\"content\":[" + token_json(R"(,"bytes":[18446744073709551615])") + "]}",
       "logprob bytes must be in range 0..255"},
      {R"({"refusal":[{"token":"a","logprob":0,"top_logprobs":[1]}]})", "logprob candidate must be an object"},
      {R"({"refusal":[{"token":"a","logprob":0,"top_logprobs":[{"logprob":0}]}]})", "logprob token must be text"},
      {R"({"refusal":[{"token":"a","logprob":0,"top_logprobs":[{"token":"b"}]}]})", "logprob must be a number"},
      {"{\"content\":" + channel_of(4097) + "}", "logprob channel is too large"},
      {"{\"content\":" + channel_of(3000) + ",\"refusal\":" + channel_of(1200) + "}",
       "choice logprobs has too many token records"},
  };
  for (const Case& c : cases) {
    auto r = parse_text(c.input);
    // This must be fatal, since error() is read next. It also ends the loop, so rows after a
    // wrongly accepted one do not run.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().safe_message, c.message);
    EXPECT_EQ(r.error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_TRUE(r.error().failover_eligible);
    EXPECT_FALSE(r.error().retryable_same_deployment);
  }
}

TEST(Logprobs, NumbersMustBeFinite) {
  // The reader refuses such literals; values built in memory still arrive here.
  boost::json::value inf(std::numeric_limits<double>::infinity());
  auto r = logprobs::number(&inf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().safe_message, "logprob must be finite");
  // The largest 64-bit integer has no exact double, so only acceptance is checked, not the value.
  boost::json::value big(std::uint64_t{18446744073709551615ULL});
  EXPECT_TRUE(logprobs::number(&big).has_value());
}

TEST(Logprobs, AcceptsTheBoundsAndWritesBackInOrder) {
  // 4096 records is the largest channel accepted; the table of refusals above holds 4097.
  auto full = parse_text("{\"content\":" + channel_of(4096) + "}");
  ASSERT_TRUE(full) << full.error().safe_message;
  EXPECT_EQ((*full)->logprobs->content->size(), 4096u);

  std::string top = "[";
  for (int i = 0; i < 20; ++i) top += std::string(i ? "," : "") + R"({"token":"c","logprob":-1})";
  top += "]";
  auto twenty = parse_text(R"({"content":[{"token":"a","logprob":0,"top_logprobs":)" + top + "}]}");
  ASSERT_TRUE(twenty);
  // Cuts the closing bracket off the list of twenty, appends one more candidate and closes
  // everything again, giving 21.
  auto twenty_one = parse_text(R"({"content":[{"token":"a","logprob":0,"top_logprobs":)" +
                               top.substr(0, top.size() - 1) + R"(,{"token":"c","logprob":-1}]}]})");
  ASSERT_FALSE(twenty_one);
  EXPECT_EQ(twenty_one.error().safe_message, "top_logprobs is too large");

  // The keys are deliberately out of order. Output has a fixed order with content before refusal,
  // writes the integers 0 and -2 as 0.0 and -2.0, and keeps null for unset bytes and refusal.
  auto r = parse_text(
      R"({"refusal":null,"content":[{"bytes":[0,255],"top_logprobs":[{"bytes":null,"logprob":-2,"token":"b"}],"logprob":0,"token":"a"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(jsonio::compact_json(logprobs::to_json(*(*r)->logprobs)),
            R"({"content":[{"token":"a","logprob":0.0,"bytes":[0,255],"top_logprobs":[{"token":"b","logprob":-2.0,"bytes":null}]}],"refusal":null})");
}

TEST(Logprobs, AggregateJoinsChannelsOfPresentDeltas) {
  auto first = parse_text(R"({"content":null,"refusal":[]})");
  auto second = parse_text("{\"content\":" + channel_of(2) + "}");
  auto none = parse_text("null");
  ASSERT_TRUE(first && second && none);
  // The text event and the delta without logprobs add nothing. Content comes from the second delta
  // alone, and the first delta's empty refusal array is enough to make the joined refusal present
  // but empty.
  std::vector<Event> list = {Event::TextDelta{"x"}, Event::ChoiceLogprobsDelta{**first},
                             Event::ChoiceLogprobsDelta{**none}, Event::ChoiceLogprobsDelta{**second}};
  auto joined = events::aggregate_logprobs(list);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->content);
  EXPECT_EQ(joined->content->size(), 2u);
  ASSERT_TRUE(joined->refusal);
  EXPECT_TRUE(joined->refusal->empty());

  // With no delta that carries logprobs, the result is no value at all rather than an empty
  // record.
  std::vector<Event> without = {Event::TextDelta{"x"}, Event::ChoiceLogprobsDelta{**none}};
  EXPECT_FALSE(events::aggregate_logprobs(without).has_value());
}

// The kind of event is not enough: empty refusal text or an empty refusal channel does not count,
// and plain text saying "no" is no refusal either.
TEST(Logprobs, IsRefusalNeedsRefusalContent) {
  auto refusal = parse_text("{\"refusal\":" + channel_of(1) + "}");
  auto empty_refusal = parse_text(R"({"refusal":[]})");
  ASSERT_TRUE(refusal && empty_refusal);
  EXPECT_TRUE(events::is_refusal(Event::RefusalDelta{"no"}));
  EXPECT_FALSE(events::is_refusal(Event::RefusalDelta{""}));
  EXPECT_TRUE(events::is_refusal(Event::ProviderRefusalDelta{0, "m", "no"}));
  EXPECT_FALSE(events::is_refusal(Event::ProviderRefusalDelta{0, "m", ""}));
  EXPECT_TRUE(events::is_refusal(Event::ChoiceLogprobsDelta{**refusal}));
  EXPECT_FALSE(events::is_refusal(Event::ChoiceLogprobsDelta{**empty_refusal}));
  EXPECT_FALSE(events::is_refusal(Event::TextDelta{"no"}));
}

TEST(Logprobs, RetainedBytesCountsRecordsAndSaturates) {
  logprobs::ChoiceLogprobsDelta bare;
  EXPECT_EQ(bare.retained_bytes(), 112u);
  logprobs::ChoiceLogprobsDelta one{logprobs::ChoiceLogprobs{
                                        std::vector{logprobs::TokenLogprob{"ab", {}, std::vector<std::uint8_t>{1, 2}, 0}},
                                        std::nullopt},
                                    0};
  // The sum is 292: 112 for the delta, 160 for the record, 12 for the two-character token and 8
  // for its two bytes.
  EXPECT_EQ(one.retained_bytes(), 112u + 160 + 12 + 8);
  logprobs::TokenLogprob with_candidate{"", {{"xyz", std::nullopt, 0}}, std::nullopt, 0};
  logprobs::ChoiceLogprobsDelta both{logprobs::ChoiceLogprobs{std::vector{with_candidate}, std::vector{with_candidate}}, 0};
  // Both channels are counted. Each adds 160 for the record, 112 for its candidate and 18 for
  // "xyz", so the total is 112 + 2 * 290 = 692.
  EXPECT_EQ(both.retained_bytes(), 112u + 2 * (160 + 112 + 18));
}

}  // namespace
