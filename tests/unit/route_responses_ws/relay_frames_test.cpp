// Relaying an in-process answer: which answers stream, one text frame per
// event whatever the chunk boundaries, and the error frame's exact shape.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "route_responses_ws/relay_frames.h"
#include "sse/decoder.h"

namespace {

namespace ws = route_responses_ws;

// A frame holds either a view into its chunk or a string of its own. Copying both into a string
// lets tests compare them alike and keep the text after the chunk is gone.
std::string text_of(const ws::FrameText& frame) {
  return std::visit([](const auto& t) { return std::string(t); }, frame);
}

std::vector<std::string> texts_of(const std::vector<ws::FrameText>& frames) {
  std::vector<std::string> out;
  for (const ws::FrameText& f : frames) out.push_back(text_of(f));
  return out;
}

// Both conditions must hold: a status from 200 to 299, tested on each side of both ends, and the
// exact lower-case type. Other letter case, a leading space or a trailing control byte all fail.
TEST(RelayFrames, OnlyA2xxEventStreamIsStreamed) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> type;
    bool streamed;
  };
  const std::vector<Case> cases = {
      {200, "text/event-stream; charset=utf-8", true},
      {200, "text/event-stream", true},
      {299, "text/event-stream", true},
      {200, "TEXT/EVENT-STREAM", false},
      {200, " text/event-stream", false},
      {200, "text/event-stream\x01", false},
      {200, "application/json", false},
      {200, std::nullopt, false},
      {199, "text/event-stream", false},
      {300, "text/event-stream", false},
      {429, "text/event-stream", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> type;
    // A view into the case's own string, which outlives the call; without a type the optional
    // stays empty.
    if (c.type) type = *c.type;
    EXPECT_EQ(ws::streams(c.status, type), c.streamed) << c.status << " " << c.type.value_or("(none)");
  }
}

// Holds what a relay must cope with: a comment that gives no frame, a two-byte character that a
// cut can split, and an unnamed event after the terminal one.
constexpr std::string_view kAnswer =
    "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0}\n\n"
    ": keepalive\n\n"
    "event: response.in_progress\ndata: {\"type\":\"response.in_progress\",\"sequence_number\":1}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"h\xc3\xa9\"}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"!\"}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":4}\n\n"
    "data: {\"after\":true}\n\n";

TEST(StreamFrames, EveryEventBecomesOneFrameWhateverTheCuts) {
  const std::vector<std::string> expected = {
      "{\"type\":\"response.created\",\"sequence_number\":0}",
      "{\"type\":\"response.in_progress\",\"sequence_number\":1}",
      "{\"type\":\"response.output_text.delta\",\"delta\":\"h\xc3\xa9\"}",
      "{\"type\":\"response.output_text.delta\",\"delta\":\"!\"}",
      "{\"type\":\"response.completed\",\"sequence_number\":4}",
      "{\"after\":true}",
  };
  // Tries each split in two, including the ends, where one piece is empty. A cut between \xc3 and
  // \xa9 leaves half a character in each piece, which must not be refused as invalid UTF-8.
  for (std::size_t cut = 0; cut <= kAnswer.size(); ++cut) {
    ws::StreamFrames frames;
    std::vector<std::string> got;
    for (std::string_view piece : {kAnswer.substr(0, cut), kAnswer.substr(cut)}) {
      auto out = frames.feed(piece);
      ASSERT_TRUE(out) << cut;
      for (std::string& t : texts_of(*out)) got.push_back(std::move(t));
    }
    EXPECT_EQ(got, expected) << cut;
    // Still true although another event followed the completed one.
    EXPECT_TRUE(frames.terminal_seen());
  }
}

// A chunk of whole events with one data line each is sent from where it
// lies: its frames are slices of it, never copies. Anything else is the
// decoder's, and a chunk after one the decoder still holds part of goes to
// it too.
TEST(StreamFrames, WholeEventsAreSlicesOfTheirChunk) {
  struct Case {
    std::vector<std::string> chunks;
    // Per chunk: whether its frames are slices of it, and their texts.
    std::vector<bool> sliced;
    // One list per chunk, empty when the chunk finishes no event.
    std::vector<std::vector<std::string>> frames;
  };
  // In the fourth case the first chunk ends inside an event, so all of it goes to the decoder and
  // even the finished "1" is a copy. The second chunk completes "2", leaving nothing held, so the
  // third is sliced again. Two data lines are joined by a newline the chunk does not hold in that
  // form, so they need a copy too.
  const std::vector<Case> cases = {
      {{"event: a\ndata: {\"x\":1}\n\nevent: b\ndata: 2\n\n"}, {true}, {{"{\"x\":1}", "2"}}},
      {{"event: a\r\ndata: 1\r\n\r\n: note\n\n"}, {true}, {{"1"}}},
      {{"data: 1\ndata: 2\n\n"}, {false}, {{"1\n2"}}},
      {{"data: 1\n\ndata: 2", "\n\n", "data: 3\n\n"}, {false, false, true}, {{"1"}, {"2"}, {"3"}}},
      {{"event: a\n", "data: 1\n\n"}, {false, false}, {{}, {"1"}}},
  };
  for (const Case& c : cases) {
    ws::StreamFrames frames;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string& chunk = c.chunks[i];
      auto out = frames.feed(chunk);
      ASSERT_TRUE(out) << chunk;
      EXPECT_EQ(texts_of(*out), c.frames[i]) << chunk;
      for (const ws::FrameText& f : *out) {
        // Null when the frame owns its text, which is how a copy is told from a slice.
        const auto* slice = std::get_if<std::string_view>(&f);
        EXPECT_EQ(slice != nullptr, c.sliced[i]) << chunk;
        if (slice != nullptr) {
          // The bounds prove that the view points into this very chunk and not into some buffer of
          // the decoder.
          EXPECT_GE(slice->data(), chunk.data()) << chunk;
          EXPECT_LE(slice->data() + slice->size(), chunk.data() + chunk.size()) << chunk;
        }
      }
    }
  }
}

// The event's name decides, not its data: a `response.completed` type inside the data of an
// unnamed event ends nothing.
TEST(StreamFrames, OnlyNamedTerminalEventsEndTheStream) {
  struct Case {
    const char* body;
    bool terminal;
  };
  // An event counts only once its blank line has come, so the case with a single newline is not
  // terminal yet. The last case shows that a later ordinary event does not clear the mark.
  const std::vector<Case> cases = {
      {"event: response.created\ndata: {}\n\n", false},
      {"event: error\ndata: {}\n\n", true},
      {"event: response.failed\ndata: {}\n\n", true},
      {"event: response.incomplete\ndata: {}\n\n", true},
      {"data: {\"type\":\"response.completed\"}\n\n", false},
      {"event: response.completed\ndata: {}\n", false},  // not closed yet
      {"event: response.completed\ndata: {}\n\nevent: response.created\ndata: {}\n\n", true},
  };
  for (const Case& c : cases) {
    ws::StreamFrames frames;
    ASSERT_TRUE(frames.feed(c.body)) << c.body;
    EXPECT_EQ(frames.terminal_seen(), c.terminal) << c.body;
  }
}

// The relayed stream is the gateway's own: an event past the provider's
// event limit (a `response.completed` repeating a long output) is one frame.
TEST(StreamFrames, RefusesInvalidUtf8AndFramesEventsPastTheProviderLimit) {
  ws::StreamFrames bad_text;
  // The byte 0xff cannot occur in UTF-8, so the whole feed fails instead of giving a frame with
  // broken text.
  EXPECT_FALSE(bad_text.feed("data: \xff\n\n"));
  ws::StreamFrames big;
  // One byte past the limit, the smallest size that would show it being applied.
  const std::string data(sse::kDefaultEventLimit + 1, 'a');
  // The frames may be slices of the chunk: it outlives them.
  const std::string chunk = "data: " + data + "\n\n";
  auto frames = big.feed(chunk);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(text_of(frames->front()), data);
}

TEST(ErrorFrame, CarriesStatusAndRetryAfterOnlyWhenKnown) {
  errors::PublicError e = errors::PublicError::make(429, "rate_limited", "Slow down.", "rate_limit_error");
  // The status appears in the frame as a number, while the retry time stays a string, as in the
  // header it comes from.
  EXPECT_EQ(ws::error_frame(ws::error_object(e), 429, std::string("30")),
            R"({"type":"error","error":{"message":"Slow down.","type":"rate_limit_error","param":null,)"
            R"("code":"rate_limited"},"status":429,"headers":{"retry-after":"30"}})");
  // Without a retry time the `headers` member is left out altogether, not sent as null or empty.
  EXPECT_EQ(ws::error_frame(ws::error_object(ws::incomplete_stream()), 502, std::nullopt),
            R"({"type":"error","error":{"message":"The response stream ended before its terminal event. )"
            R"(Resend the request.","type":"server_error","param":null,"code":"incomplete_stream"},"status":502})");
}

TEST(ErrorFrame, RelayedBodiesKeepTheirErrorMemberAsItIs) {
  // Expected whenever the body has no `error` member to pass on: an object without one, an array,
  // plain text or nothing at all.
  const std::string internal =
      R"({"message":"The gateway request failed. Retry the request; if this persists, ask the gateway operator )"
      R"(to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"})";
  struct Case {
    const char* body;
    std::string error;
  };
  // The member is copied whatever its type, so a string stays a string and null stays null; a null
  // is not taken for a missing member.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"x","extra":[1]}})", R"({"code":"x","extra":[1]})"},
      {R"({"error":"plain words"})", R"("plain words")"},
      {R"({"error":null,"other":1})", "null"},
      {R"({"message":"no error member"})", internal},
      {R"(["error"])", internal},
      {"upstream said no", internal},
      {"", internal},
  };
  for (const Case& c : cases) {
    // The status passed in is kept even when the body's own error is replaced by the general one.
    EXPECT_EQ(ws::error_frame(ws::relayed_error_object(c.body), 418, std::nullopt),
              R"({"type":"error","error":)" + c.error + R"(,"status":418})")
        << c.body;
  }
}

// A tab and printable ASCII pass unchanged. The two bytes of an accented letter give no value,
// although they are valid UTF-8, and so does an absent header.
TEST(ErrorFrame, ReadableHeaderTextOnly) {
  EXPECT_EQ(ws::readable(std::string_view("7")), std::optional<std::string>("7"));
  EXPECT_EQ(ws::readable(std::string_view("Wed, 21 Oct\t2015")), std::optional<std::string>("Wed, 21 Oct\t2015"));
  EXPECT_EQ(ws::readable(std::string_view("\xc3\xa9")), std::nullopt);
  EXPECT_EQ(ws::readable(std::nullopt), std::nullopt);
}

}  // namespace
