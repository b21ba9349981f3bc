#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "events/tool_accumulator.h"
#include "events/tool_arguments.h"
#include "events/wire_token.h"
#include "support/diag_capture.h"

namespace {

using events::ToolAccumulator;
using Pushed = std::optional<std::string>;

ToolAccumulator call(std::string name = "lookup") {
  ToolAccumulator a;
  a.id = "call_1";
  a.name = std::move(name);
  return a;
}

Pushed push(ToolAccumulator& a, std::string_view fragment) {
  auto r = a.push_arguments(fragment);
  return r ? Pushed(std::string(*r)) : Pushed();
}

TEST(ToolAccumulator, StreamsFragmentsAndStopsAtTheClose) {
  struct Case {
    std::vector<std::string> fragments;
    std::vector<Pushed> returned;
    std::string arguments;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{"{\"a\":", "1}"}, {"{\"a\":", "1}"}, "{\"a\":1}", ""},
      {{"{\"a\":\"}\"", ",\"b\":\"\\\"}\"}"}, {"{\"a\":\"}\"", ",\"b\":\"\\\"}\"}"}, "{\"a\":\"}\",\"b\":\"\\\"}\"}", ""},
      {{"{\"a\":1} {\"a\":1}"}, {"{\"a\":1} "}, "{\"a\":1} ", "{\"a\":1}"},
      {{"{}", "  \n", "x", " ", "y"}, {"{}", "  \n", Pushed(), Pushed(), Pushed()}, "{}  \n", "x y"},
      {{"{}", "", " y"}, {"{}", Pushed(), " "}, "{} ", "y"},
      {{"", "{"}, {"", "{"}, "{", ""},
      {{"]}{\"k\":[1,2]}"}, {"]}{\"k\":[1,2]}"}, "]}{\"k\":[1,2]}", ""},
      {{"42", " 7"}, {"42", " 7"}, "42 7", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ToolAccumulator a = call();
    std::vector<Pushed> got;
    for (const std::string& f : cases[i].fragments) got.push_back(push(a, f));
    EXPECT_EQ(got, cases[i].returned) << i;
    EXPECT_EQ(a.arguments, cases[i].arguments) << i;
    EXPECT_EQ(a.tail, cases[i].tail) << i;
  }
  ToolAccumulator split = call();
  push(split, "{\"n\":");
  EXPECT_FALSE(split.closed);
  push(split, "5}");
  EXPECT_TRUE(split.closed);
}

TEST(ToolAccumulator, CustomToolsStreamEverythingUnvalidated) {
  ToolAccumulator a = call();
  a.custom = true;
  EXPECT_EQ(push(a, "{} and then"), "{} and then");
  EXPECT_EQ(push(a, " more {"), " more {");
  EXPECT_EQ(push(a, ""), "");
  EXPECT_TRUE(a.tail.empty());
  auto done = a.complete();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->arguments, "{} and then more {");
  EXPECT_TRUE(done->custom);
}

TEST(ToolAccumulator, CompletionDropsHarmlessTailsWithADiagnostic) {
  struct Case {
    std::string pushed;
    const char* shape;
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1} {\"a\":1}", "duplicate_value", "{\"a\":1} "},
      {"{\"a\":1}{\"a\":1} {\"a\":1}\n", "duplicate_value", "{\"a\":1}"},
      {"{} {} [] \"\"", "empty_literals", "{} "},
      {"{}[]{}", "empty_literals", "{}"},
  };
  for (const Case& c : cases) {
    testing_support::DiagCapture capture;
    ToolAccumulator a = call();
    push(a, c.pushed);
    auto done = a.complete();
    ASSERT_TRUE(done) << c.pushed << ": " << done.error();
    EXPECT_EQ(done->arguments, c.arguments);
    auto lines = capture.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "tes-gateway-native: {\"event\":\"tool_arguments_tail_dropped\",\"name\":\"lookup\",\"shape\":\"" +
                            std::string(c.shape) + "\",\"tail_bytes\":" + std::to_string(a.tail.size()) + "}\n");
    EXPECT_FALSE(a.finished);
  }
}

TEST(ToolAccumulator, TheDiagnosticFiltersTheProviderToolName) {
  testing_support::DiagCapture capture;
  ToolAccumulator a = call("say \"hi\" to me");
  push(a, "{} {}");
  ASSERT_TRUE(a.complete());
  auto lines = capture.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"name\":\"non-identifier\""), std::string::npos) << lines[0];
}

TEST(ToolAccumulator, CompletionFailures) {
  struct Case {
    std::string pushed;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"{} {\"a\":1}", "streamed tool arguments are not valid JSON: trailing characters at line 1 column 4"},
      {"{\"a\":1} x", "streamed tool arguments are not valid JSON: "},
      {"{\"a\":1} {\"a\":2}", "streamed tool arguments are not valid JSON: "},
      {"[1,2]", "streamed tool arguments must decode to an object"},
      {"42", "streamed tool arguments must decode to an object"},
      {"", "streamed tool arguments are not valid JSON: EOF while parsing a value"},
      {"{\"a\":", "streamed tool arguments are not valid JSON: EOF"},
  };
  for (const Case& c : cases) {
    testing_support::DiagCapture capture;
    ToolAccumulator a = call();
    push(a, c.pushed);
    ToolAccumulator before = a;
    auto done = a.complete();
    ASSERT_FALSE(done) << c.pushed;
    EXPECT_EQ(done.error().substr(0, c.message_prefix.size()), c.message_prefix) << c.pushed;
    EXPECT_TRUE(capture.taken().empty());
    EXPECT_EQ(a.arguments, before.arguments);
    EXPECT_EQ(a.tail, before.tail);
  }
  // A tail of Unicode white space only counts as no tail.
  ToolAccumulator nbsp = call();
  push(nbsp, "{}");
  push(nbsp, "\xC2\xA0");
  EXPECT_TRUE(nbsp.complete());
}

TEST(ToolAccumulator, CompletionLimitsCountCharacters) {
  std::string e_acute = "\xC3\xA9";
  std::string name_256;
  for (int i = 0; i < 256; ++i) name_256 += e_acute;
  struct Case {
    std::string id;
    std::string name;
    std::optional<std::string> ns;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"c", name_256, std::nullopt, true},
      {"c", name_256 + "x", std::nullopt, false},
      {"", "f", std::nullopt, false},
      {"c", "", std::nullopt, false},
      {"c", "f", std::string(""), false},
      {"c", "f", name_256, true},
      {std::string(65536, 'i'), "f", std::nullopt, true},
      {std::string(65537, 'i'), "f", std::nullopt, false},
  };
  for (const Case& c : cases) {
    ToolAccumulator a;
    a.id = c.id;
    a.name = c.name;
    a.tool_namespace = c.ns;
    push(a, "{}");
    auto done = a.complete();
    EXPECT_EQ(done.has_value(), c.ok) << c.name.size() << " " << c.id.size();
    if (!done) {
      EXPECT_EQ(done.error(), "streamed tool call is incomplete");
    }
  }
  ToolAccumulator big = call();
  big.custom = true;
  big.arguments = std::string(2000000, 'x');
  for (int i = 0; i < 1000000; ++i) big.arguments += e_acute;  // 3,000,000 characters
  EXPECT_TRUE(big.complete());
  big.arguments += std::string(1000001, 'y');
  EXPECT_EQ(big.complete().error(), "streamed tool call is incomplete");
}

TEST(ToolAccumulator, CompletedCallCopiesTheIdentity) {
  ToolAccumulator a = call();
  a.tool_namespace = "ns";
  a.item_id = "fc_1";
  a.caller = boost::json::object{{"type", "direct"}};
  a.status = events::ProviderOutputItemStatus::completed;
  push(a, "{\"q\":1} {\"q\":1}");
  testing_support::DiagCapture capture;
  auto done = a.complete();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (events::CompletedToolCall{"call_1", "lookup", "{\"q\":1} ", "ns", "fc_1",
                                              boost::json::object{{"type", "direct"}}, false,
                                              events::ProviderOutputItemStatus::completed}));
}

TEST(WireToken, KeepsIdentifiersOnly) {
  EXPECT_EQ(events::bounded_wire_token("response.output_text.delta"), "response.output_text.delta");
  EXPECT_EQ(events::bounded_wire_token("a-b_c.9"), "a-b_c.9");
  EXPECT_EQ(events::bounded_wire_token(std::string(64, 'a')), std::string(64, 'a'));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/b"),
                          std::string("\xC3\xA9"), std::string("a\"")}) {
    EXPECT_EQ(events::bounded_wire_token(bad), "non-identifier") << bad;
  }
}

}  // namespace
