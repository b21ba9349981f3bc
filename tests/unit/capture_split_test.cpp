/*
 * Checks how split() divides a capture record into one encoded JSON document and a list of parts
 * kept in spill files, and which failure it reports when it can't. A test fills a FakeRecord,
 * calls split() with a SpillStore and a limit on the encoded size, then parses the document and
 * reads the part files back. A value moved into a part leaves a reference behind: an object whose
 * single key is the split's marker and whose value is the part's index. Stores made by the fixture
 * share one temporary directory, and the failure tests compare its file count and the store's used
 * bytes to show that nothing stays behind. ReadBackTest reuses the fixture with a larger store for
 * whole answers that must be read back within a limited room.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "capture/relay/relay.h"
#include "capture/response/storable.h"
#include "capture/split/frames.h"
#include "capture/split/part_seed.h"
#include "capture/split/split.h"
#include "jsonio/reader.h"
#include "support/child_peak.h"
#include "support/fake_capture_record.h"
#include "support/responses_echo.h"
#include "support/temp_dir.h"

namespace {

using namespace capture::split;
using capture::delivery::ResponseView;
using capture::spill::Configuration;
using capture::spill::SpillStore;
using testing_support::FakeRecord;
using testing_support::TempDir;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

// Reads in binary so the bytes compare exactly. A file that can't be opened gives an empty string,
// so a missing file and an empty one look alike here.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SplitTest : public ::testing::Test {
 protected:
  // 16 MiB is ample for the usual small parts. Tests of a tight budget call make() with their own
  // size and leave store_ alone.
  void SetUp() override { store_ = make(16'777'216); }

  // The directory is always dir_, so files of every store made here count in files_on_disk(). The
  // final 4'096 is the length at which split() moves a string into a part; the threshold tests
  // depend on it.
  std::shared_ptr<SpillStore> make(std::uint64_t maximum_bytes) {
    auto store = SpillStore::create(Configuration{dir_.path(), maximum_bytes, 1'048'576, 1'048'576, 4'096});
    EXPECT_TRUE(store.has_value());
    return *store;
  }

  // A finished spill file holding `text`.
  capture::spill::SpillFile spilled(const std::string& text) {
    auto stream = store_->start_stream();
    EXPECT_TRUE(stream);
    stream->chunk(std::make_shared<const std::string>(text));
    capture::spill::SpillFile file = stream->finish();
    // split() must meet a finished file, so the helper waits for the writing to end. A test that
    // wants an unfinished one builds its SpillFile by hand.
    EXPECT_TRUE(file.wait(5));
    return file;
  }

  // Counts the entries directly inside dir_, without descending, so a store in a subdirectory adds
  // one however many files it holds. Use it for a difference before and after a call.
  std::size_t files_on_disk() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      (void)e;
      ++n;
    }
    return n;
  }

  // Dereferences the parse result unchecked: the encoded text has to be valid JSON, references
  // included, before any test can look inside it.
  static value encoded(const Result& r) { return *jsonio::parse(r.encoded); }

  // Declared before store_ so that it is destroyed after it: the store lets go of its files while
  // the directory still exists.
  TempDir dir_;
  std::shared_ptr<SpillStore> store_;
};

// Only the messages key inside request is taken out, and the remaining keys keep their order. A
// request that isn't an object, or a context that isn't one, comes back unchanged.
TEST(SplitContext, WithoutMessages) {
  value ctx = object{{"a", 1}, {"request", object{{"model", "m"}, {"messages", array{1}}, {"x", 2}}}, {"z", 3}};
  EXPECT_EQ(jsonio::compact_json(context_without_messages(ctx)),
            R"({"a":1,"request":{"model":"m","x":2},"z":3})");
  value plain = object{{"request", "text"}};
  EXPECT_EQ(context_without_messages(plain), plain);
  EXPECT_EQ(context_without_messages(value(5)), value(5));
}

// Both calls pass the same argument, so the difference can't come from it. After the prefix come
// 24 lowercase hex digits, which is 96 bits.
TEST(SplitMarker, FreshForEverySplit) {
  std::string a = new_marker("req");
  std::string b = new_marker("req");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), kMarkerPrefix.size() + 24);
  EXPECT_TRUE(a.starts_with(kMarkerPrefix));
  // The search starts behind the prefix, which need not be hexadecimal itself; npos means no other
  // character was found up to the end.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", kMarkerPrefix.size()), std::string::npos);
}

// With no request in the context there is nowhere to put a messages reference, so split() makes no
// part and copies the context as it is.
TEST_F(SplitTest, RecordWithoutRequestObjectHasNoMessagesPart) {
  FakeRecord r;
  r.record_context = object{{"session_id", "s"}};
  auto result = split(r, *store_, 1'000'000);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->parts.empty());
  EXPECT_EQ(encoded(*result).at("request").at("context"), r.record_context);
}

// Messages reach split() in two ways: as an array inside the context, which it writes out itself,
// or as a part whose writing began earlier. Both must end as part 0 with the same kind of
// reference.
TEST_F(SplitTest, MessagesFromTheContextAndFromTheBackground) {
  FakeRecord r;
  r.record_context = object{{"request", object{{"messages", array{object{{"role", "user"}}}}, {"model", "m"}}}};
  auto written = split(r, *store_, 1'000'000);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->parts.size(), 1u);
  EXPECT_EQ(contents(written->parts[0].file.path()), R"([{"role":"user"}])");
  EXPECT_FALSE(written->parts[0].frames);
  // The size is that of the compact JSON: 2 brackets, 2 braces, two quoted words of 6 and a colon
  // make 17.
  EXPECT_EQ(written->parts[0].bytes, 17u);
  const value doc = encoded(*written);
  const object& request = doc.at("request").at("context").at("request").as_object();
  // The reference is appended after the other request keys even though messages came first in the
  // input, so model moves to the front.
  EXPECT_EQ(std::prev(request.end())->key(), "messages");
  EXPECT_EQ(request.at("messages"), Builder::reference(written->marker, 0));
  EXPECT_EQ(request.begin()->key(), "model");

  // This context has no messages key at all. The reference is still added to request, because the
  // record carries a messages part.
  FakeRecord bg;
  bg.record_context = object{{"request", object{{"model", "m"}}}};
  bg.messages_part = store_->write_in_background(
      10, [](capture::spill::BudgetWriter& w) { return w.write_all("[1,2]"); });
  ASSERT_NE(bg.messages_part, nullptr);
  auto background = split(bg, *store_, 1'000'000);
  ASSERT_TRUE(background);
  ASSERT_EQ(background->parts.size(), 1u);
  EXPECT_EQ(contents(background->parts[0].file.path()), "[1,2]");
  EXPECT_EQ(encoded(*background).at("request").at("context").at("request").at("messages"),
            Builder::reference(background->marker, 0));
}

// The record does have messages that could be written to a part, so the empty directory shows that
// a failed full form leaves no file from them.
TEST_F(SplitTest, RecordWithoutAFullFormIsImpossible) {
  FakeRecord r;
  r.record_context = object{{"request", object{{"messages", array{1}}}}};
  r.full_form_fails = true;
  auto failed = split(r, *store_, 1'000'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Failure::impossible);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(SplitTest, FailedBackgroundPartMeansNoResult) {
  FakeRecord r;
  // A writer callback that returns false marks the part as failed. split() then gives up instead
  // of encoding a reference to messages that were never stored.
  r.messages_part = store_->write_in_background(1, [](capture::spill::BudgetWriter&) { return false; });
  ASSERT_NE(r.messages_part, nullptr);
  auto failed = split(r, *store_, 1'000'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Failure::impossible);
  // Still pending when the wait ends.
  FakeRecord waiting;
  // Nothing will ever complete this part, so only the wait passed to split() can end the call; 0s
  // makes that immediate instead of using the default wait.
  waiting.messages_part = std::make_shared<capture::spill::PendingPart>();
  auto pending = split(waiting, *store_, 1'000'000, 0s);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), Failure::impossible);
}

// The threshold is inclusive and counts the string without its quotes: 4'095 characters stay in
// the document and 4'096 move.
TEST_F(SplitTest, LongStringsMoveAtTheThreshold) {
  FakeRecord r;
  r.reasoning = std::string(4'095, 'a');
  r.tool_calls = std::string(4'096, 'b');
  auto result = split(r, *store_, 1'000'000);
  ASSERT_TRUE(result);
  value doc = encoded(*result);
  EXPECT_EQ(doc.at("provider_reasoning"), value(std::string(4'095, 'a')));
  EXPECT_EQ(doc.at("provider_tool_calls_json"), Builder::reference(result->marker, 0));
  ASSERT_EQ(result->parts.size(), 1u);
  // A part holds a complete JSON value, so a moved string is stored with its quotes and takes
  // 4'098 bytes here.
  EXPECT_EQ(contents(result->parts[0].file.path()), "\"" + std::string(4'096, 'b') + "\"");
  // Still too large after both walks: nothing, and no files left behind.
  std::size_t before = files_on_disk();
  auto over = split(r, *store_, 300);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Failure::impossible);
  EXPECT_EQ(files_on_disk(), before);
}

TEST_F(SplitTest, SecondWalkUsesTheSmallerThreshold) {
  // This store's threshold is 8'192, so a string of 5'000 stays inline on the first walk. Its
  // directory lies below dir_, apart from the files of store_.
  auto store = SpillStore::create(Configuration{dir_.path() + "/big", 16'777'216, 1'048'576, 1'048'576, 8'192});
  ASSERT_TRUE(store.has_value());
  FakeRecord r;
  r.reasoning = std::string(5'000, 'a');
  auto roomy = split(r, **store, 1'000'000);
  ASSERT_TRUE(roomy);
  EXPECT_TRUE(roomy->parts.empty());
  // With the string inline the document would exceed 5'000 bytes, well over the limit of 2'000.
  // split() therefore walks the record again with a smaller threshold, and this time the string
  // becomes part 0.
  auto tight = split(r, **store, 2'000);
  ASSERT_TRUE(tight);
  ASSERT_EQ(tight->parts.size(), 1u);
  EXPECT_EQ(encoded(*tight).at("provider_reasoning"), Builder::reference(tight->marker, 0));
}

// Each complete event becomes one line of JSON in the part. Comment and event lines add nothing,
// and the data lines of one event are joined before parsing.
TEST_F(SplitTest, SpilledEventStreamBecomesAFramesPart) {
  FakeRecord r;
  r.response_kind = ResponseView::Kind::spilled;
  r.spilled_event_stream = true;
  // Covers a line ending in CRLF, a missing space after the colon, data that isn't JSON, an array
  // split over two data lines, and a last event without its closing blank line.
  r.spilled_file = spilled("data: [1,2]\r\n\ndata:[DONE]\n\n: comment\nevent: x\ndata: [3,\ndata: 4]\n\ndata: [5]\n");
  r.status = 200;
  auto result = split(r, *store_, 1'000'000);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->parts.size(), 1u);
  EXPECT_TRUE(result->parts[0].frames);
  // [DONE] doesn't parse as JSON, so it is kept as a quoted string. The pieces "[3," and "4]" come
  // out as [3,4], and [5] is left out because no blank line ended its event.
  EXPECT_EQ(contents(result->parts[0].file.path()), "[1,2]\n\"[DONE]\"\n[3,4]\n");
  // The unfinished last event does not set truncated. The whole response is compared as text, so
  // the order of its keys is checked too.
  EXPECT_EQ(jsonio::compact_json(encoded(*result).at("response")),
            R"({"kind":"sse","status":200,"frames":{")" + result->marker +
                R"(":0},"truncated":false,"client_disconnected":false,"source_json":null})");
}

// Works on FramesCopier directly through Builder::add_part, since the input is far larger than the
// part it leaves: only [1] and [3] survive.
TEST_F(SplitTest, OversizedLinesAndEventsAreDropped) {
  Builder builder("m", *store_);
  // The copier lives only inside the callback, so its flag has to be copied out before the
  // callback returns.
  bool dropped = false;
  auto index = builder.add_part(
      [&](capture::spill::BudgetWriter& w) {
        FramesCopier copier(w);
        const std::string piece(8 * 1024 * 1024, 'x');
        // Dropping is not a failure. feed() has to keep returning true through oversized input, or
        // the callback would report a failed part.
        bool ok = copier.feed("data: ");
        // A line one byte over the limit, fed in pieces.
        for (int i = 0; i < 8; ++i) ok = ok && copier.feed(piece);
        // The data of this line comes to 8 times 8 MiB plus this x, 67'108'865 bytes. The blank
        // line ends the dropped event, and [1] shows that copying resumes with the next one.
        ok = ok && copier.feed("x\n\ndata: [1]\n\n");
        // Two lines whose data together would reach the limit: the whole
        // event goes, up to its blank line.
        const std::string half(kMaximumEventBytes / 2, 'y');
        ok = ok && copier.feed("data: " + half + "\n") && copier.feed("data: " + half + "\n");
        // [2] still belongs to the event that grew too large and goes with it; the blank line
        // after it lets [3] through.
        ok = ok && copier.feed("data: [2]\n\ndata: [3]\n\n");
        dropped = copier.dropped();
        return ok;
      },
      true);
  ASSERT_TRUE(index);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(contents(builder.parts()[*index].file.path()), "[1]\n[3]\n");
}

// Unlike messages that never arrive, an event stream that isn't finished in time does not fail the
// split. The record is still written, with a part of zero bytes and truncated set.
TEST_F(SplitTest, UnfinishedEventStreamGivesAnEmptyTruncatedFramesPart) {
  FakeRecord r;
  r.response_kind = ResponseView::Kind::spilled;
  r.spilled_event_stream = true;
  // A file that never finishes.
  r.spilled_file = capture::spill::SpillFile(store_->shared(), "tes-capture-never");
  auto result = split(r, *store_, 1'000'000, 0s);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->parts.size(), 1u);
  EXPECT_EQ(result->parts[0].bytes, 0u);
  EXPECT_EQ(encoded(*result).at("response").at("truncated"), true);
}

// A whole JSON answer is parsed into the document itself, and only its long strings move into
// parts. Whitespace around the body is accepted.
TEST_F(SplitTest, SpilledJsonBody) {
  FakeRecord r;
  r.response_kind = ResponseView::Kind::spilled;
  r.status = 201;
  r.reasoning = std::string("think");
  const std::string long_text(5'000, 'z');
  // The text of 5'000 characters is past the threshold of 4'096, so it alone becomes a part while
  // id stays inline.
  r.spilled_file = spilled(R"( {"id":"r","text":")" + long_text + "\"} \n");
  auto result = split(r, *store_, 1'000'000);
  ASSERT_TRUE(result);
  value doc = encoded(*result);
  EXPECT_EQ(jsonio::compact_json(doc.at("response")),
            R"({"kind":"json","status":201,"body":{"id":"r","text":{")" + result->marker +
                R"(":0}},"source_json":null})");
  EXPECT_EQ(doc.at("provider_reasoning"), "think");

  // A whole answer whose client disconnected is withdrawn: the split succeeds, but response,
  // reasoning and tool calls are all null, although the same file was good a moment ago.
  FakeRecord gone = r;
  gone.client_disconnected = true;
  auto nulled = split(gone, *store_, 1'000'000);
  ASSERT_TRUE(nulled);
  value d = encoded(*nulled);
  EXPECT_TRUE(d.at("response").is_null());
  EXPECT_TRUE(d.at("provider_reasoning").is_null());
  EXPECT_TRUE(d.at("provider_tool_calls_json").is_null());

  // Anything but whitespace after the closing brace means the body isn't JSON. The response
  // becomes null and the split still succeeds.
  FakeRecord broken = r;
  broken.spilled_file = spilled(R"({"id":"r"} trailing)");
  auto not_json = split(broken, *store_, 1'000'000);
  ASSERT_TRUE(not_json);
  EXPECT_TRUE(encoded(*not_json).at("response").is_null());
}

// A spilled answer's parts hold what the whole record would: the copies
// of the request it repeats without the values removed from the request,
// streamed or whole.
TEST_F(SplitTest, ASpilledAnswerKeepsNoCredentialOfTheRequestItRepeats) {
  using namespace testing_support;
  const std::vector<std::string> frames = echoed_frames();
  FakeRecord streamed;
  streamed.response_kind = ResponseView::Kind::spilled;
  streamed.spilled_event_stream = true;
  streamed.spilled_file = spilled(echoed_stream(frames));
  streamed.status = 200;
  // The list of removed values comes from the request. split() must apply it to the answer as
  // well, because the answer repeats the request.
  streamed.removed = echoed_request_secrets();
  auto stream_parts = split(streamed, *store_, 1'000'000);
  ASSERT_TRUE(stream_parts);
  ASSERT_EQ(stream_parts->parts.size(), 1u);
  // The expected text is one cleaned frame per line, in the order the frames were streamed.
  std::string want;
  for (const std::string& f : frames) want += without_echoed_secrets(f) + "\n";
  EXPECT_EQ(contents(stream_parts->parts[0].file.path()), want);

  FakeRecord whole;
  whole.response_kind = ResponseView::Kind::spilled;
  whole.status = 200;
  whole.removed = echoed_request_secrets();
  const std::string body = echoed_response("completed", kEchoedOutput);
  whole.spilled_file = spilled(body);
  auto whole_parts = split(whole, *store_, 1'000'000);
  ASSERT_TRUE(whole_parts);
  EXPECT_EQ(jsonio::compact_json(encoded(*whole_parts).at("response").at("body")), without_echoed_secrets(body));
  for (const auto& part : whole_parts->parts) {
    const std::string text = contents(part.file.path());
    for (std::string_view secret : kEchoedSecrets) EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

// The transport arrives with a null body, and wire_body holds the bytes to put there. Bytes that
// parse as JSON are placed as a value.
TEST_F(SplitTest, WireRequestBody) {
  FakeRecord r;
  r.transport = object{{"wire_request", object{{"url", "u"}, {"body_kind", "json"}, {"body", nullptr}}}};
  r.wire_body = std::string(R"({"input":"hi"})");
  auto json = split(r, *store_, 1'000'000);
  ASSERT_TRUE(json);
  EXPECT_EQ(jsonio::compact_json(encoded(*json).at("transport")),
            R"({"wire_request":{"url":"u","body_kind":"json","body":{"input":"hi"}}})");
  // This isn't JSON, so body_kind changes from json to text. The byte 0xFF can't occur in UTF-8
  // and is replaced by U+FFFD, the bytes EF BF BD.
  r.wire_body = std::string("not \xff json");
  auto text = split(r, *store_, 1'000'000);
  ASSERT_TRUE(text);
  EXPECT_EQ(jsonio::compact_json(encoded(*text).at("transport")),
            "{\"wire_request\":{\"url\":\"u\",\"body_kind\":\"text\",\"body\":\"not \xEF\xBF\xBD json\"}}");
}

// A body kept apart is stored as the whole record stores it: a wide
// integer's digits in its source text, placed before the kind, and U+0000
// as U+FFFD in the value, its keys and the strings moved into parts.
TEST_F(SplitTest, WireRequestBodyAgreesWithTheWholeRecord) {
  const std::string body = R"({"seed":18446744073709551616123,"note":"a\u0000b","k\u0000":1,"long":"\u0000)" +
                           std::string(5'000, 'y') + R"("})";
  auto metadata = capture::relay::read_metadata(
      R"({"wire_request":{"url":"u"},"headers":[],"timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(metadata);
  const value whole = capture::relay::Relay{std::move(metadata).value(), body}.decode().at("wire_request");
  // Makes sure the body really triggers the source text. Without it the comparison below could
  // pass and never cover the wide integer.
  ASSERT_TRUE(whole.as_object().contains("body_source_json"));

  FakeRecord r;
  r.transport = object{{"wire_request", object{{"url", "u"}, {"body_kind", "json"}, {"body", nullptr}}}};
  r.wire_body = body;
  auto result = split(r, *store_, 1'000'000);
  ASSERT_TRUE(result);
  // The record with each reference replaced by what its part holds.
  std::function<void(value&)> resolve = [&](value& v) {
    if (auto* o = v.if_object()) {
      // One key equal to this split's marker is what tells a reference from ordinary data; at()
      // throws if the index has no part.
      if (o->size() == 1 && o->contains(result->marker)) {
        const std::size_t index = o->at(result->marker).to_number<std::size_t>();
        v = *jsonio::parse(contents(result->parts.at(index).file.path()));
        // The assignment replaced the value that o pointed into, so the loop below must not run on
        // it.
        return;
      }
      for (auto& m : *o) resolve(m.value());
    } else if (auto* a = v.if_array()) {
      for (auto& e : *a) resolve(e);
    }
  };
  value kept_apart = encoded(*result).at("transport").at("wire_request");
  // Checked before resolving to cover the document alone, and again afterwards to cover the
  // strings and keys that came from the parts.
  EXPECT_FALSE(capture::response::contains_nul(kept_apart));
  resolve(kept_apart);
  EXPECT_EQ(jsonio::compact_json(kept_apart), jsonio::compact_json(whole));
  EXPECT_FALSE(capture::response::contains_nul(kept_apart));
  // The source text keeps the body exactly as sent, so the escape for U+0000 survives here while
  // the parsed value holds U+FFFD.
  EXPECT_EQ(kept_apart.at("body_source_json").as_string(), body);
}

// The two failures tell a caller whether to retry: impossible when this store could never hold the
// part, unavailable when space is merely taken for now.
TEST_F(SplitTest, FailureLeavesNoFilesAndReturnsTheBudget) {
  auto store = make(1'048'576);
  FakeRecord r;
  // One message of 2'000'000 bytes against a store of 1'048'576. The limit of 10'000'000 passed to
  // split() is generous, so the store is what refuses it.
  r.record_context = object{{"request", object{{"messages", array{std::string(2'000'000, 'm')}}}}};
  std::size_t before = files_on_disk();
  // Messages larger than the whole store: no later try can succeed.
  auto refused = split(r, *store, 10'000'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Failure::impossible);
  EXPECT_EQ(files_on_disk(), before);
  EXPECT_EQ(store->shared()->used_bytes.load(), 0u);

  // The same messages while other files hold most of a larger store: a
  // later try may find room.
  auto roomy = make(3'000'000);
  auto [n, other] = roomy->new_file_numbered();
  // Leaves 500'000 of the 3'000'000 bytes, too few for messages of 2'000'000 that would fit in an
  // empty store.
  ASSERT_TRUE(reserve(other, 2'500'000));
  auto later_try = split(r, *roomy, 10'000'000);
  ASSERT_FALSE(later_try);
  EXPECT_EQ(later_try.error(), Failure::unavailable);
  // Dropping the file handle gives its 2'500'000 bytes back, and the very same record now
  // succeeds.
  other = capture::spill::SpillFile();
  EXPECT_TRUE(split(r, *roomy, 10'000'000));

  // A long string that no store of this size could hold beside the rest.
  FakeRecord s;
  // At 1'100'000 bytes this string alone is larger than the store of 1'048'576, so waiting for
  // others to release space would not help.
  s.tool_calls = std::string(1'100'000, 't');
  auto string_refused = split(s, *store, 10'000'000);
  ASSERT_FALSE(string_refused);
  EXPECT_EQ(string_refused.error(), Failure::impossible);

  // A directory that is gone makes no part however empty the budget: the
  // messages part and a long string alike are refused for good, not left to
  // be tried again.
  TempDir gone;
  auto orphan = SpillStore::create(Configuration{gone.path(), 16'777'216, 1'048'576, 1'048'576, 4'096});
  ASSERT_TRUE(orphan);
  std::filesystem::remove_all(gone.path());
  // r fails on its messages part and s on a string part, so both ways of creating a file are tried
  // without a directory.
  for (const FakeRecord* record : {&r, &s}) {
    auto no_directory = split(*record, **orphan, 10'000'000);
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error(), Failure::impossible);
  }
  // Space reserved for a file that could not be created has to be returned too.
  EXPECT_EQ((*orphan)->shared()->used_bytes.load(), 0u);
}

TEST_F(SplitTest, ReleasingThePartsRemovesTheFiles) {
  FakeRecord r;
  r.tool_calls = std::string(5'000, 'b');
  auto split_result = split(r, *store_, 1'000'000);
  ASSERT_TRUE(split_result);
  // Moved into an optional so the result can be destroyed at a chosen point. The path is copied
  // out first, because the part that names it goes away.
  std::optional<Result> result = std::move(split_result).value();
  std::string path = result->parts[0].file.path();
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  result.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(store_->shared()->used_bytes.load(), 0u);
}

// A whole answer of `bytes` of prose, as a chat completion: one long
// content string, its lines escaped.
std::string whole_answer(std::size_t bytes) {
  std::string content;
  // Each pass adds 53 bytes, so the loop overshoots by at most 52 and the 64 spare bytes avoid
  // another allocation. The doubled backslash leaves a JSON escape in the text, not a real line
  // break.
  content.reserve(bytes + 64);
  while (content.size() < bytes) content += "The answer goes on, line after line, as answers do.\\n";
  return R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
         R"("content":")" + content + R"("},"finish_reason":"stop"}]})";
}

class ReadBackTest : public SplitTest {
 protected:
  // A store whose writers take a large answer in one chunk.
  void SetUp() override {
    auto created = SpillStore::create(Configuration{dir_.path(), std::uint64_t{1} << 30, std::uint64_t{1} << 30,
                                                    1'048'576, 4'096});
    ASSERT_TRUE(created);
    store_ = *created;
  }

  // The reasoning is there to be observed: it must survive when the answer is kept and become null
  // when the answer is withdrawn.
  FakeRecord spilled_whole(const std::string& body) {
    FakeRecord r;
    r.response_kind = ResponseView::Kind::spilled;
    r.spilled_file = spilled(body);
    r.reasoning = std::string("think");
    return r;
  }
};

// A spilled whole answer is read back within the room its record is given:
// its text's share before the read, its tree's as it grows, all given back
// once the record is encoded. One that could never fit is withdrawn from
// the record; one whose room others hold waits for a later try.
TEST_F(ReadBackTest, ASpilledWholeAnswerIsReadBackWithinItsRoom) {
  const std::string body = whole_answer(200'000);
  const std::uint64_t text_room = body.size() * kReadBackBytesPerByte;
  // 24 bytes of tree for every two bytes of text, past any room of the
  // text's share and a little more.
  std::string zeros = "[0";
  while (zeros.size() < 200'000) zeros += ",0";
  // The text ends at 200'001 bytes holding 100'000 zeros. At 24 bytes each that is 2'400'000 bytes
  // of tree, more than the 2'097'152 its case allows beyond the text's share.
  zeros += "]";
  // Holds pointers to the bodies, so body and zeros must outlive the table.
  struct Case {
    const char* name;
    const std::string* body;
    std::uint64_t ceiling;
    bool refuse;
    const char* outcome;  // "written", "withdrawn", "later"
  };
  // The first case leaves 2 MiB for the tree, and the second is one byte short before reading
  // begins. The third has no ceiling that matters, so its refusal can only come from others
  // holding the room and must not withdraw the answer.
  const Case cases[] = {
      {"room enough", &body, text_room + (2 << 20), false, "written"},
      {"text past the ceiling", &body, text_room - 1, false, "withdrawn"},
      {"room held by others", &body, UINT64_MAX, true, "later"},
      {"tree past the ceiling", &zeros, zeros.size() * kReadBackBytesPerByte + (2 << 20), false, "withdrawn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecord r = spilled_whole(*c.body);
    // A new room for each case, so held and most start afresh and one case can't hide what another
    // kept.
    r.read_back = std::make_shared<testing_support::CountingRoom>(c.ceiling);
    r.read_back->refuse = c.refuse;
    const std::size_t files = files_on_disk();
    auto result = split(r, *store_, 1'000'000);
    // Checked before the outcomes part ways, since the room must be returned after a success, a
    // withdrawal and a failure alike.
    EXPECT_EQ(r.read_back->held, 0u);
    if (std::string_view(c.outcome) == "later") {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Failure::unavailable);
      EXPECT_EQ(files_on_disk(), files);
      continue;
    }
    ASSERT_TRUE(result);
    value doc = encoded(*result);
    if (std::string_view(c.outcome) == "withdrawn") {
      EXPECT_TRUE(doc.at("response").is_null());
      EXPECT_TRUE(doc.at("provider_reasoning").is_null());
      continue;
    }
    EXPECT_EQ(doc.at("response").at("kind"), "json");
    EXPECT_EQ(doc.at("provider_reasoning"), "think");
    // The peak must include the text's whole share, which shows that the room was really asked for
    // and not bypassed.
    EXPECT_GE(r.read_back->most, text_room);
  }
}

// What reading a spilled whole answer back adds to the memory resident is
// within the room it took, and so proportional to the answer.
TEST_F(ReadBackTest, ReadingASpilledWholeAnswerBackHoldsNoMoreThanItsRoom) {
  if (testing_support::kInstrumented) GTEST_SKIP() << "resident memory is sized for the plain build";
  const std::string body = whole_answer(std::size_t{16} << 20);
  FakeRecord r = spilled_whole(body);
  // The body is built and spilled before the measured callback, so only what split() and the
  // parsing of its result add is counted.
  const auto peak = testing_support::added_peak([&] {
    auto result = split(r, *store_, 1'000'000);
    if (!result || !encoded(*result).at("response").is_object()) _exit(1);
  });
  ASSERT_GT(peak.resident_kb, 0);
  // Converts kilobytes to bytes per byte of answer: 65'536 kB over an answer of 16 MiB would be
  // about 4.
  const double per_byte = static_cast<double>(peak.resident_kb) * 1024 / static_cast<double>(body.size());
  EXPECT_LE(per_byte, static_cast<double>(kReadBackBytesPerByte)) << per_byte;
}

}  // namespace
