// The web search admission record, citations, usage counters and disclosure
// events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode/public_id.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "support/event_builders.h"
#include "web_search/admission.h"
#include "web_search/citations.h"
#include "web_search/presentation.h"

namespace {

using events::Event;
using web_search::WebSearchAdmission;
using web_search::WebSearchSource;

// The parse result is dereferenced unchecked, so callers must pass valid JSON.
boost::json::value json(std::string_view text) { return *jsonio::parse(text); }

// Markers count from 1, so [1] to [3] name these sources and [4] is out of range.
std::vector<WebSearchSource> three() {
  return {{"https://a.example", "A"}, {"https://b.example", "B"}, {"https://c.example", "C"}};
}

// The cited source numbers (1-based) with their character spans.
std::string cited(std::string_view text, const std::vector<WebSearchSource>& sources) {
  // Passing true asks for the flat citation form, which has url and the indexes at its top level.
  // The lookup stops at the first source with the same URL, so the URL must be in the list, and
  // sources that share one would both show the lower number.
  std::string out;
  for (const auto& c : web_search::url_citations(text, sources, true)) {
    const std::string url(c.at("url").as_string());
    std::size_t n = 0;
    while (sources[n].url != url) ++n;
    out += std::to_string(n + 1) + ":" + std::to_string(c.at("start_index").as_uint64()) + "-" +
           std::to_string(c.at("end_index").as_uint64()) + " ";
  }
  return out;
}

TEST(WebSearchCitations, MarkersAndSpans) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Spans count characters and include the brackets: in "ab [1]" the marker opens at 3 and ends
  // before 6. The two-byte letter counts once, giving 2-5. A list gives each number the span of
  // the whole marker, repeats included. In "[1 2]" the space splits a number, so the marker is
  // void. URL mentions and markers come out together, ordered by start.
  const std::vector<Case> cases = {
      {"ab [1] cd [2, 3].", "1:3-6 2:10-16 3:10-16 "},
      {"[0] [1000] [] [ ] [1 2] [a1] [1;2]", ""},
      {"[ 2 ,, 3 ]", "2:0-10 3:0-10 "},
      {"[01]", "1:0-4 "},
      {"[4]", ""},
      {"x [y [1]]", "1:5-8 "},
      {"\xC3\xA9 [1]", "1:2-5 "},
      {"[1, 1]", "1:0-6 1:0-6 "},
      {"see https://b.example [1] and https://b.example", "2:4-21 1:22-25 2:30-47 "},
      {"[1", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cited(c.text, three()), c.expected) << c.text;
}

// The marker scan as first described: from every "[" to the first "]" after
// it, resuming after the "[" when that is no marker and after the "]" when
// it is. The one-pass scan must give the same citations.
std::string cited_by_definition(std::string_view text, const std::vector<WebSearchSource>& sources) {
  struct Span {
    std::size_t start, end, source;
  };
  std::vector<Span> spans;
  std::size_t scan = 0;
  while (true) {
    const std::size_t open = text.find('[', scan);
    if (open == std::string_view::npos) break;
    // With no "]" after this "[", no later "[" can be closed either, so the scan ends.
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view content = text.substr(open + 1, close - open - 1);
    std::vector<std::uint64_t> numbers;
    // This check is needed because numbered_markers skips pieces that aren't numbers: without it
    // "[1,x]" would cite source 1.
    if (!content.empty() && content.find_first_not_of(" ,0123456789") == std::string_view::npos) {
      numbers = web_search::numbered_markers(content);
    }
    // Resuming just past the "[" lets an inner marker be found. In "x [y [1]]" the first try, from
    // 2, reads "y [1" and fails, and the next starts at 5 and succeeds.
    if (numbers.empty()) {
      scan = open + 1;
      continue;
    }
    // Numbers beyond the list are dropped, but their marker is still consumed. The subtraction
    // needs n to be at least 1, which holds for the exhaustive test because its only digit is 1.
    for (std::uint64_t n : numbers) {
      if (n <= sources.size()) spans.push_back({open, close + 1, n - 1});
    }
    scan = close + 1;
  }
  std::string out;
  // Spans were pushed from left to right, so no sort is needed. URL mentions are not looked for,
  // which is fine while the alphabet cannot spell a source URL.
  for (const Span& s : spans) {  // ASCII texts: bytes are characters
    out += std::to_string(s.source + 1) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + " ";
  }
  return out;
}

TEST(WebSearchCitations, OnePassScanMatchesTheDefinitionOnEveryShortText) {
  const std::string alphabet = "[]1, x";
  std::string text;
  std::size_t checked = 0;
  // Every text of up to six characters from the alphabet.
  for (std::size_t length = 1; length <= 6; ++length) {
    // The digits work as an odometer with the lowest place first. For length 2, {5,0} carries to
    // {0,1}, and {5,5} wraps to zeros with i reaching 2, which ends that length.
    std::vector<std::size_t> digits(length, 0);
    while (true) {
      text.clear();
      for (std::size_t d : digits) text.push_back(alphabet[d]);
      ASSERT_EQ(cited(text, three()), cited_by_definition(text, three())) << text;
      ++checked;
      std::size_t i = 0;
      while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
      if (i == length) break;
    }
  }
  // Six characters give 6 + 36 + 216 + 1296 + 7776 + 46656 texts. The total guards against a loop
  // that ends early and passes without testing much.
  EXPECT_EQ(checked, 55986u);
}

// One marker holding 5001 numbers would give 5001 citations, so the limit has to apply within a
// marker as well as across markers.
TEST(WebSearchCitations, RepeatedNumbersAreBoundedKeepingTheFirstByStart) {
  std::string markers = "[";
  for (int i = 0; i < 5000; ++i) markers += "1,";
  markers += "1]";
  EXPECT_EQ(web_search::url_citations(markers, three(), true).size(), web_search::kMaxCitations);

  // URL mentions and markers together: the bound keeps the earliest spans.
  std::string text = "https://c.example ";
  // There are two more candidates than the limit: a URL, kMaxCitations markers and a closing URL.
  // The last marker and the closing URL must go, so the cut has to follow the order by start, not
  // the order of discovery.
  for (std::size_t i = 0; i < web_search::kMaxCitations; ++i) text += "[2]";
  text += " https://c.example";
  auto citations = web_search::url_citations(text, three(), true);
  ASSERT_EQ(citations.size(), web_search::kMaxCitations);
  EXPECT_EQ(citations.front().at("url"), "https://c.example");
  EXPECT_EQ(citations.back().at("url"), "https://b.example");
  // The opening URL and its space take 18 characters and each marker takes 3. The URL uses one
  // place, so the last marker kept has index kMaxCitations - 2.
  EXPECT_EQ(citations.back().at("start_index").as_uint64(), 18 + 3 * (web_search::kMaxCitations - 2));
}

TEST(WebSearchCitations, FormsAndEmptyUrls) {
  // A source with an empty URL is never cited but keeps its number, so [2] still means the second
  // source.
  std::vector<WebSearchSource> sources = {{"", "Blank"}, {"https://b.example", "B"}};
  EXPECT_EQ(web_search::url_citations("[1] [2]", sources, true).size(), 1u);
  // The last argument picks the form: false nests the fields under url_citation, true puts them
  // beside type.
  EXPECT_EQ(jsonio::compact_json(web_search::url_citations("[2]", sources, false)),
            R"([{"type":"url_citation","url_citation":{"url":"https://b.example","title":"B","start_index":0,"end_index":3}}])");
  EXPECT_EQ(jsonio::compact_json(web_search::url_citations("[2]", sources, true)),
            R"([{"type":"url_citation","url":"https://b.example","title":"B","start_index":0,"end_index":3}])");
  // Pieces are trimmed and read one by one, and a bad one does not spoil the rest. 999 is the
  // largest number kept. 18446744073709551616 is one more than 64 bits can hold and must be
  // dropped, not wrapped to 0.
  EXPECT_EQ(web_search::numbered_markers(" 1, x,999,1000, 18446744073709551616,7 "),
            (std::vector<std::uint64_t>{1, 999, 7}));
}

TEST(WebSearchAdmissionRecord, Reading) {
  // The outer result tells whether reading succeeded and the inner optional whether there was a
  // search. An empty object is a search with default values, while null is a successful read of no
  // search.
  auto empty = web_search::read_web_search(json("{}"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, WebSearchAdmission{});
  auto none = web_search::read_web_search(json("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The record's array may stop early, unlike a source's array, which needs exactly two elements.
  auto positional = web_search::read_web_search(json(R"(["q",2])"));
  ASSERT_TRUE(positional && *positional);
  EXPECT_EQ((*positional)->query, "q");
  EXPECT_EQ((*positional)->requests, 2u);
  // Keyed and positional sources may be mixed in one list, and unknown keys in a source are
  // ignored.
  auto sources = web_search::read_web_search(
      json(R"({"results":[{"url":"u","title":"t","extra":1},["u2","t2"]],"include_sources":true})"));
  ASSERT_TRUE(sources && *sources);
  EXPECT_EQ((*sources)->results, (std::vector<WebSearchSource>{{"u", "t"}, {"u2", "t2"}}));
  EXPECT_TRUE((*sources)->include_sources);

  struct Case {
    std::string text;
    std::string message;
  };
  // Null is refused for query and results even though both may be left out. 4294967296 is one past
  // the 32-bit unsigned range. The record has four positions, so a fifth element is an error.
  const std::vector<Case> cases = {
      {R"({"results":[{"url":"u"}]})", "missing field `title`"},
      {R"({"results":[["u"]]})", "invalid length 1, expected struct WebSearchSource with 2 elements"},
      {R"({"results":[["u","t","x"]]})", "invalid length 3"},
      {R"({"results":[5]})", "expected struct WebSearchSource"},
      {R"({"results":null})", "invalid type: null, expected a sequence"},
      {R"({"requests":-1})", "invalid"},
      {R"({"requests":1.5})", "invalid type"},
      {R"({"requests":4294967296})", "invalid value"},
      {R"({"query":null})", "invalid type: null, expected a string"},
      {R"(["q",1,[],false,5])", "invalid length 5"},
      {"7", "expected struct WebSearchAdmission"},
  };
  for (const Case& c : cases) {
    auto read = web_search::read_web_search(json(c.text));
    ASSERT_FALSE(read) << c.text;
    // Messages are matched by substring, so wording around the expected part may change freely.
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << c.text << " -> " << read.error().message;
  }
}

TEST(WebSearchPresentation, UsageAnnotators) {
  WebSearchAdmission ws;
  // A count of zero is still written, so the annotation depends on a search being present, not on
  // its count.
  ws.requests = 0;
  boost::json::value usage = json(R"({"server_tool_use_details":{"old":1},"x":1})");
  web_search::annotate_usage_details(usage, ws);
  // The existing details object is replaced, not merged: "old" is gone, while its neighbour x
  // stays.
  EXPECT_EQ(jsonio::compact_json(usage), R"({"server_tool_use_details":{"web_search_requests":0},"x":1})");
  // Null usage stays null; no object is created to hold the count.
  boost::json::value null_usage = nullptr;
  web_search::annotate_usage_details(null_usage, ws);
  EXPECT_TRUE(null_usage.is_null());
  boost::json::value untouched = json(R"({"a":1})");
  web_search::annotate_usage_details(untouched, std::nullopt);
  EXPECT_EQ(jsonio::compact_json(untouched), R"({"a":1})");
  // This one returns the annotated value, takes a plain count and writes under server_tool_use,
  // not server_tool_use_details.
  EXPECT_EQ(jsonio::compact_json(web_search::annotate_messages_usage(json(R"({"a":1})"), 3)),
            R"({"a":1,"server_tool_use":{"web_search_requests":3}})");
}

TEST(WebSearchPresentation, PreludeAndResponsesEvents) {
  WebSearchAdmission ws;
  ws.query = "q";
  ws.results = {{"", "Blank"}, {"https://b.example", "B"}};
  // The id is derived from the request id, so the test can compute it separately. The start event
  // and the result block must carry the same id to be paired.
  const std::string id = encode::stable_public_id("srvtoolu", "req-1");
  auto prelude = web_search::web_search_prelude_events(ws, "req-1");
  ASSERT_EQ(prelude.size(), 4u);
  // 4294967295 is the largest 32-bit unsigned value, and the start and the arguments delta share
  // it as their index.
  EXPECT_EQ(prelude[0], (Event{Event::ServerToolUseStarted{4294967295u, id, "web_search"}}));
  EXPECT_EQ(prelude[1], (Event{Event::ServerToolArgumentsDelta{4294967295u, R"({"query":"q"})"}}));
  EXPECT_EQ(prelude[2].get_if<Event::ServerToolUseCompleted>()->call.arguments, R"({"query":"q"})");
  // The result block keeps the source with the empty URL, unlike the sources list of the Responses
  // item below.
  EXPECT_EQ(prelude[3].get_if<Event::ServerToolResult>()->block,
            R"({"type":"web_search_tool_result","tool_use_id":")" + id +
                R"(","content":[{"type":"web_search_result","url":"","title":"Blank","encrypted_content":"","page_age":null},{"type":"web_search_result","url":"https://b.example","title":"B","encrypted_content":"","page_age":null}]})");

  auto items = web_search::responses_web_search_events(ws, "resp_x");
  ASSERT_EQ(items.size(), 2u);
  // Without include_sources the key is left out altogether.
  EXPECT_EQ(items[0].get_if<Event::HostedToolItemStarted>()->item.find("sources"), std::string::npos);
  ws.include_sources = true;
  items = web_search::responses_web_search_events(ws, "resp_x");
  // This id comes from the response id with a suffix, not from the request id used by the prelude.
  const std::string wsgw = encode::stable_public_id("wsgw", "resp_x:web_search");
  EXPECT_EQ(items[1].get_if<Event::HostedToolItemCompleted>()->item,
            R"({"type":"web_search_call","id":")" + wsgw +
                R"(","status":"completed","action":{"type":"search","query":"q","sources":[{"type":"url","url":"https://b.example"}]}})");
  // When sources are asked for but there are none, the list is written empty, so clients can tell
  // that from not asking.
  ws.results.clear();
  items = web_search::responses_web_search_events(ws, "resp_x");
  EXPECT_NE(items[0].get_if<Event::HostedToolItemStarted>()->item.find(R"("sources":[])"), std::string::npos);
}

TEST(WebSearchPresentation, MessagesBodyShowsTheSearchFirst) {
  using testing_support::completed;
  using testing_support::text;
  WebSearchAdmission ws;
  ws.query = "q";
  ws.requests = 2;
  ws.results = {{"https://a.example", "A"}};
  // The events hold only the model's answer; the two search blocks ahead of it come from the
  // admission record.
  std::vector<Event> events = {text("see [1]"), completed()};
  auto done = web_search::completed_messages_body_with_web_search("req-1", "claude", events, {}, std::nullopt, false,
                                                                  false, ws);
  ASSERT_TRUE(done) << done.error().message;
  const auto& content = done->body.at("content").as_array();
  ASSERT_GE(content.size(), 3u);
  EXPECT_EQ(content[0].at("type"), "server_tool_use");
  // Here input is a JSON object, whereas the prelude events carry the same arguments as a string.
  EXPECT_EQ(jsonio::compact_json(content[0].at("input")), R"({"query":"q"})");
  EXPECT_EQ(content[1].at("type"), "web_search_tool_result");
  // The search block is not reported among the tool names, although its type is server_tool_use.
  EXPECT_TRUE(done->tool_names.empty());
  EXPECT_EQ(jsonio::compact_json(done->body.at("usage").at("server_tool_use")), R"({"web_search_requests":2})");

  // The same events without a search give just the text block, so the extra blocks depend on the
  // record alone.
  auto plain = web_search::completed_messages_body_with_web_search("req-1", "claude", events, {}, std::nullopt, false,
                                                                   false, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body.at("content").as_array().size(), 1u);
}

}  // namespace
