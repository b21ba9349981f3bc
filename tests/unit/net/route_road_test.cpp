// The shared road's arithmetic: the collect time a committed attempt is
// given, and the way its output leaves.

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "admission/admission.h"
#include "route_road/collected.h"
#include "jsonio/budget.h"
#include "jsonio/reader.h"
#include "respond/request_budget.h"
#include "route_road/road.h"
#include "text/unicode.h"

namespace {

using namespace std::chrono_literals;
using admission::OutputGuardrailMode;

admission::Admission with_rungs(std::initializer_list<double> timeouts) {
  admission::Admission a;
  for (double t : timeouts) {
    deployment_wire::DeploymentWire rung;
    rung.timeout_seconds = t;
    a.route.push_back(rung);
  }
  return a;
}

TEST(RoadCollectTime, RungTimeoutWithItsBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const admission::Admission a = with_rungs({30.0, 0.0, -5.0, nan, 0.0005, 0.25, inf, 1e300, -inf});
  struct Case {
    std::size_t depth;
    route_road::Clock::duration expected;
  };
  const Case cases[] = {
      {0, 30s},  {1, 1ms},        {2, 1ms},        {3, 1ms}, {4, 1ms},
      {5, 250ms}, {6, route_road::kMaxCollectTime}, {7, route_road::kMaxCollectTime}, {8, 1ms},
      // At or past the route's end: a minute, whatever the rungs say.
      {9, 60s},  {1000, 60s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_road::collect_time(a, c.depth), c.expected) << "depth " << c.depth;
  }
  EXPECT_EQ(route_road::collect_time(admission::Admission{}, 0), 60s);
}

TEST(RoadInputEstimate, AQuarterTokenPerByte) {
  EXPECT_EQ(route_road::input_token_estimate(0), 0.0);
  EXPECT_EQ(route_road::input_token_estimate(6), 1.5);
  EXPECT_EQ(route_road::input_token_estimate(67108864), 16777216.0);
}

TEST(RoadDeparture, ByGuardrailStreamAndRung) {
  struct Case {
    OutputGuardrailMode guardrail;
    bool plan;
    bool stream;
    bool exposed_rung;
    bool web_search;
    route_road::Way way;
    bool incremental;
  };
  const Case cases[] = {
      {OutputGuardrailMode::off, false, true, false, false, route_road::Way::stream, false},
      {OutputGuardrailMode::off, false, false, false, false, route_road::Way::collected, false},
      // A plan under "off" is still judged whole, a requested stream too.
      {OutputGuardrailMode::off, true, true, false, false, route_road::Way::guarded, false},
      {OutputGuardrailMode::buffer, false, true, false, false, route_road::Way::guarded, false},
      {OutputGuardrailMode::buffer, false, false, false, false, route_road::Way::guarded, false},
      {OutputGuardrailMode::stream, false, true, false, false, route_road::Way::stream, true},
      {OutputGuardrailMode::stream, true, true, false, false, route_road::Way::stream, true},
      // Exposed reasoning, or gateway-run search, cannot be checked as it streams.
      {OutputGuardrailMode::stream, false, true, true, false, route_road::Way::guarded, false},
      {OutputGuardrailMode::stream, false, true, false, true, route_road::Way::guarded, false},
      {OutputGuardrailMode::stream, false, false, false, false, route_road::Way::guarded, false},
  };
  for (const Case& c : cases) {
    admission::Admission a = with_rungs({10.0});
    a.output_guardrail = c.guardrail;
    if (c.plan) a.guardrail_output_plan.emplace();
    a.stream = c.stream;
    a.route[0].reasoning_output_exposed = c.exposed_rung;
    if (c.web_search) a.web_search.emplace();
    const route_road::Departure d = route_road::departure(a, 0);
    EXPECT_EQ(d.way, c.way) << static_cast<int>(c.guardrail) << c.plan << c.stream << c.exposed_rung;
    EXPECT_EQ(d.incremental, c.incremental);
  }
}

}  // namespace

namespace {

std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t count) {
  std::string out(open);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += close;
  return out;
}

}  // namespace

// The reservation's estimate of a body's tree, from its text alone, is never
// below what the reader charges for the finished tree, and not far above it:
// strings long and short, escapes, numbers, deep nesting and the worst
// honest shapes (many small objects). The reservation covers the reader's
// peak, its room for the values still to be placed included.
TEST(RoadBodyReservation, CoversWhatTheReaderCharges) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"one string", R"({"messages":[{"role":"user","content":")" + std::string(100'000, 'a') + R"("}]})"},
      {"escaped quotes", "[\"" + repeated("", "\\\"a\\\\", "", 20'000) + "\"]"},
      {"short messages", repeated(R"({"messages":[)", R"({"role":"user","content":"hello there, how are you?"})", "]}",
                                  3'000)},
      {"text parts", repeated("[", R"({"type":"text","text":"hi"})", "]", 5'000)},
      {"zeros", repeated("[", "0", "]", 50'000)},
      {"nested zeros", repeated("[", "[0]", "]", 30'000)},
      {"numbers", [] {
         std::string out = "{";
         for (int i = 0; i < 10'000; ++i) out += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":1.5e3";
         return out + "}";
       }()},
      {"deep", std::string(120, '[') + std::string(120, ']')},
      {"empty containers", repeated("[", "{}", "]", 10'000)},
  };
  for (const Case& c : cases) {
    jsonio::Claim claim;
    auto parsed = jsonio::parse(c.text, jsonio::ParseOptions{.claim = &claim});
    ASSERT_TRUE(parsed) << c.name;
    const std::uint64_t tree = jsonio::tree_bytes(*parsed);
    const std::uint64_t estimate = route_road::tree_estimate(c.text);
    EXPECT_GE(estimate, tree) << c.name;
    EXPECT_LE(estimate, 3 * tree + 64) << c.name;
    // The reader's peak (the tree and its building room) beside the text.
    std::uint64_t highest = 0;
    class Watch final : public jsonio::Budget {
     public:
      explicit Watch(std::uint64_t& highest) : highest_(highest) {}
      bool charge(std::uint64_t bytes) override {
        held_ += bytes;
        highest_ = std::max(highest_, held_);
        return true;
      }
      void refund(std::uint64_t bytes) override { held_ -= bytes; }
      void end_reservation() override {}  // sets nothing aside

     private:
      std::uint64_t& highest_;
      std::uint64_t held_ = 0;
    } watch(highest);
    {
      jsonio::Claim watched(&watch);
      ASSERT_TRUE(jsonio::parse(c.text, jsonio::ParseOptions{.claim = &watched})) << c.name;
    }
    EXPECT_GE(route_road::body_reservation(c.text), jsonio::string_bytes(c.text.size()) + highest) << c.name;
  }
}

// The body goes into a control-plane argument in the form the interpreter
// holds in fewer bytes: a long ASCII body with a few wide characters has
// them escaped in its own JSON (one byte a character, where one emoji would
// make every character four), a body mostly of wide characters goes as it
// is. Either way the host reads the same values, and the charge covers the
// text and the interpreter's copy. A body that is not JSON is never
// escaped: a backslash before an escaped character would make it an
// escaped backslash, and the host would read a text the client never sent.
TEST(RoadBodyArgument, IsWrittenInItsNarrowerFormWithTheSameValues) {
  const std::string ascii(100'000, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string body;
    bool escaped;
  };
  const Case cases[] = {
      {"ascii", R"({"content":")" + ascii + R"("})", false},
      {"one emoji", R"({"content":")" + ascii + emoji + R"("})", true},
      {"one e-acute", R"({"content":")" + ascii + "\xC3\xA9" + R"("})", false},
      {"one CJK, quotes and controls", R"({"content":")" + ascii + "\xE4\xB8\xAD" + R"(\"q\"\n\u0001"})", true},
      {"short, one emoji", R"({"content":"hi )" "\xF0\x9F\x98\x80" R"("})", false},
      {"all CJK", R"({"content":")" + [] {
         std::string s;
         for (int i = 0; i < 30'000; ++i) s += "\xE4\xB8\xAD";
         return s;
       }() + R"("})", false},
      {"all emoji", R"({"content":")" + [] {
         std::string s;
         for (int i = 0; i < 30'000; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }() + R"("})", false},
      {"escaped backslash, then an emoji", R"({"content":")" + ascii + R"(\\)" + emoji + R"("})", true},
      {"backslash before an e-acute, an emoji", R"({"content":")" + ascii + "\\\xC3\xA9 " + emoji + R"("})", false},
      {"backslash before an emoji", R"({"content":")" + ascii + "\\\\\\" + emoji + R"("})", false},
      {"an emoji outside the strings", R"({"content":")" + ascii + R"("})" + emoji, false},
      {"cut short", R"({"content":")" + ascii + emoji, false},
  };
  const server::http::Headers headers;
  for (const Case& c : cases) {
    const respond::BodyForm form = respond::body_form(c.body);
    EXPECT_EQ(form.escaped, c.escaped) << c.name;
    const std::string argument = respond::body_argument("key", c.body, form, boost::json::object{{"after", 1}});
    const boost::json::value read = boost::json::parse(argument);
    const boost::json::string& body = read.at("body").as_string();
    EXPECT_EQ(read.at("after"), 1) << c.name;
    if (c.escaped) {
      EXPECT_EQ(boost::json::parse(body), boost::json::parse(c.body)) << c.name;
      EXPECT_TRUE(std::all_of(argument.begin(), argument.end(), [](char ch) { return ch >= 0; })) << c.name;
    } else {
      EXPECT_EQ(std::string_view(body), c.body) << c.name;
    }
    EXPECT_EQ(argument.size(), std::string(R"({"raw_key":"key","body":,"after":1})").size() + form.text_bytes)
        << c.name;
    // The text and the interpreter's copy: at most four bytes a character.
    const std::uint64_t chars = text::count_chars(argument);
    EXPECT_GE(respond::body_argument_bytes("key", form, headers), argument.size() + chars * form.width) << c.name;
  }
}
