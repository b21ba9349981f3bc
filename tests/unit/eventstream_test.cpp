// AWS event-stream framing: lengths, checksums, headers, names and the end of
// the body, through the frame decoder that Bedrock attempts use.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialects/frame_decoder.h"
#include "eventstream/crc32.h"
#include "eventstream/decoder.h"
#include "support/eventstream_builder.h"

namespace {

using testing_support::eventstream_message;
using testing_support::put_be;
using testing_support::raw_header;
using testing_support::string_header;

// Events decoded before a failure stay in the list next to the error, so both members can be
// filled at once.
struct Outcome {
  std::vector<sse::SseEvent> events;
  std::optional<std::string> error;
};

// Feeds the chunks in order to one decoder, then finishes it. The first feed error ends the run
// without calling finish, so an error from finish means that every chunk was accepted.
Outcome run(const std::vector<std::string>& chunks) {
  dialects::FrameDecoder d(dialects::Dialect::bedrock_converse_stream);
  Outcome r;
  for (const auto& c : chunks) {
    auto got = d.feed(c);
    if (!got) {
      r.error = got.error();
      return r;
    }
    for (auto& e : *got) r.events.push_back(std::move(e));
  }
  auto last = d.finish();
  // A successful finish may still hold no event, hence the two dereferences: the first opens the
  // result, the second the optional inside it.
  if (!last) r.error = last.error();
  else if (*last) r.events.push_back(std::move(**last));
  return r;
}

Outcome run1(const std::string& body) { return run({body}); }

TEST(Crc32, MatchesTheIsoHdlcCheckValue) {
  EXPECT_EQ(eventstream::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(eventstream::crc32(""), 0u);
  // Passing the checksum of the first part as the second argument continues it, so the two halves
  // must give the same value as the whole string in one call.
  EXPECT_EQ(eventstream::crc32("6789", eventstream::crc32("12345")), 0xCBF43926u);
}

TEST(EventStream, MinimalMessageHasNoNameAndEmptyData) {
  std::string m = eventstream_message("", "");
  // The smallest frame is 4 bytes of total length, 4 of headers length, 4 of prelude checksum and
  // 4 of message checksum, with nothing between the last two.
  ASSERT_EQ(m.size(), 16u);
  Outcome r = run1(m);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_FALSE(r.events[0].event);
  EXPECT_EQ(r.events[0].data, "");
}

TEST(EventStream, NamesTheEventFromItsHeaders) {
  struct Case {
    std::string headers;
    std::optional<std::string> name;
  };
  // An exception type wins over an event type, and a message marked as an exception but lacking an
  // exception type gets no name, even if it has an event type. Of two event types the last one
  // counts. In the final row the event type comes after the other headers, so misjudging the width
  // of one of them would lose the name. The byte array there, for example, is a two-byte length of
  // 2 followed by "ab".
  const std::vector<Case> cases = {
      {string_header(":event-type", "contentBlockDelta") + string_header(":message-type", "event"),
       "contentBlockDelta"},
      {string_header(":event-type", "messageStop") +
           string_header(":exception-type", "throttlingException") +
           string_header(":message-type", "exception"),
       "throttlingException"},
      {string_header(":message-type", "exception") + string_header(":event-type", "x"),
       std::nullopt},
      {string_header(":exception-type", "validationException"), "validationException"},
      {string_header(":event-type", "first") + string_header(":event-type", "second"), "second"},
      {string_header(":content-type", "application/json"), std::nullopt},
      // Non-string headers of every type are validated and skipped.
      {raw_header("t", 0, "") + raw_header("f", 1, "") + raw_header("b", 2, "\x01") +
           raw_header("s", 3, std::string(2, '\0')) + raw_header("i", 4, std::string(4, '\0')) +
           raw_header("l", 5, std::string(8, '\0')) + raw_header("ba", 6, std::string("\0\2ab", 4)) +
           raw_header("ts", 8, std::string(8, '\0')) + raw_header("u", 9, std::string(16, '\0')) +
           string_header(":event-type", "after"),
       "after"},
  };
  for (const auto& c : cases) {
    Outcome r = run1(eventstream_message(c.headers, "{\"p\":1}"));
    // The message dereferences the error only when the assertion fails, which is just when an
    // error is present.
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].event, c.name);
    EXPECT_EQ(r.events[0].data, "{\"p\":1}");
  }
}

TEST(EventStream, FramingErrors) {
  // Headers fill bytes 12 to 27 and the payload bytes 28 to 36, followed by the message checksum,
  // 41 bytes in all.
  std::string good = eventstream_message(string_header(":event-type", "e"), "{\"a\":\"b\"}");
  // Flips a single bit and leaves the checksums as they were. Offset 5 lies in the headers length
  // and 9 in the prelude checksum; size - 6 is the payload's closing quote and size - 1 the last
  // checksum byte. The total length in bytes 0 to 3 is not touched, as that could fail the length
  // check instead.
  auto flip = [&](std::size_t at) {
    std::string m = good;
    m[at] = static_cast<char>(m[at] ^ 0x01);
    return m;
  };
  auto with_headers = [](const std::string& headers) { return eventstream_message(headers, "{}"); };
  // A message whose headers-length field claims more than the message holds,
  // with checksums made to agree.
  std::string overflow;
  // A total of 20 leaves 20 - 16 = 4 bytes for headers and payload, one fewer than the 5 claimed.
  put_be(overflow, 20, 4);
  put_be(overflow, 5, 4);
  put_be(overflow, eventstream::crc32(overflow), 4);
  overflow.append(4, 'x');
  put_be(overflow, eventstream::crc32(overflow), 4);

  struct Case {
    std::string body;
    const char* error;
  };
  // Strings with zero bytes are built with an explicit length, since a plain literal would stop at
  // the first one. The literal "\x05" "ab" is split because the hex escape would otherwise swallow
  // the letters; it claims a 5-byte name and supplies 2. The last two rows pass feed and fail only
  // in finish: one lacks its final byte, the other has 3 bytes left over after a whole message.
  const std::vector<Case> cases = {
      {flip(5), "provider event-stream prelude checksum failed"},
      {flip(9), "provider event-stream prelude checksum failed"},
      {flip(good.size() - 6), "provider event-stream message checksum failed"},
      {flip(good.size() - 1), "provider event-stream message checksum failed"},
      {overflow, "provider event-stream headers overflow the message"},
      {with_headers(raw_header("x", 10, "")), "provider event-stream header type is unsupported"},
      {with_headers(raw_header("ts", 8, std::string(7, '\0'))),
       "provider event-stream header is truncated"},
      {with_headers(std::string("\x05" "ab", 3)), "provider event-stream header is truncated"},
      {with_headers(raw_header("s", 7, std::string("\0", 1))),
       "provider event-stream header is truncated"},
      {with_headers(raw_header("s", 7, std::string("\0\5abc", 5))),
       "provider event-stream header is truncated"},
      {with_headers(raw_header("\xFF", 7, std::string("\0\0", 2))),
       "provider event-stream header name is not UTF-8"},
      {with_headers(string_header(":event-type", "\xC3")),
       "provider event-stream header value is not UTF-8"},
      {eventstream_message("", "\xFF"), "provider event-stream payload is not UTF-8"},
      {good.substr(0, good.size() - 1), "provider stream ended inside an event-stream message"},
      {good + good.substr(0, 3), "provider stream ended inside an event-stream message"},
  };
  for (const auto& c : cases) {
    Outcome r = run1(c.body);
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(*r.error, c.error);
  }
}

TEST(EventStream, WrongLengthIsRefusedAsSoonAsFourBytesArrive) {
  // Below the 16-byte minimum, one byte above the maximum, and the largest 32-bit value. Three
  // bytes must be accepted since the length is not yet known; the fourth completes it and must
  // fail at once, before any body is buffered.
  for (std::uint32_t total : {0u, 15u, 16u * 1024 * 1024 + 4 * 1024 + 1, 0xFFFFFFFFu}) {
    std::string prefix;
    put_be(prefix, total, 4);
    eventstream::EventStreamDecoder d;
    ASSERT_TRUE(d.feed(prefix.substr(0, 3)));
    auto got = d.feed(prefix.substr(3));
    ASSERT_FALSE(got) << total;
    EXPECT_EQ(got.error(), "provider event-stream message length is invalid");
  }
  // The largest valid length waits for its body.
  std::string prefix;
  // 16 MiB + 4 KiB is 16781312 bytes, exactly the limit, so the decoder reports neither an error
  // nor an event.
  put_be(prefix, 16u * 1024 * 1024 + 4 * 1024, 4);
  eventstream::EventStreamDecoder d;
  auto got = d.feed(prefix);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(EventStream, EverySplitGivesTheSameFrames) {
  std::string body =
      testing_support::bedrock_event("messageStart", "{\"role\":\"assistant\"}") +
      testing_support::bedrock_event("contentBlockDelta", "{\"delta\":{\"text\":\"h\xC3\xA9\"}}") +
      eventstream_message("", "");
  Outcome whole = run1(body);
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(whole.events.size(), 3u);
  // Both ends are included, so an empty first or last chunk is tried too. Some cuts fall inside a
  // length, a checksum or the two-byte character in the second message, which must not be judged
  // before its frame is complete.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    Outcome r = run({body.substr(0, at), body.substr(at)});
    ASSERT_FALSE(r.error) << at;
    EXPECT_EQ(r.events, whole.events) << at;
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes).events, whole.events);
  // No input at all is a normal end, unlike input that stops inside a message.
  EXPECT_FALSE(run({}).error);
}

// Both feed and finish must fail, so a caller that never receives a byte still learns that this
// dialect has no stream.
TEST(FrameDecoder, DecisionDialectRefusesEveryCall) {
  dialects::FrameDecoder d(dialects::Dialect::quillet_velmora);
  auto fed = d.feed("data: x\n\n");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "decision models do not stream");
  auto fin = d.finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error(), "decision models do not stream");
}

TEST(FrameDecoder, SseDialectsUseTheDefaultLimitUnlessRaised) {
  // The x's alone fill the default limit, so the "data: " prefix and the line ends push the input
  // past it.
  std::string big = "data: " + std::string(sse::kDefaultEventLimit, 'x') + "\n\n";
  dialects::FrameDecoder d(dialects::Dialect::gemini_generate_content);
  EXPECT_FALSE(d.feed(big));
  dialects::FrameDecoder raised(dialects::Dialect::openai_compatible);
  // Raised before the first feed; the same bytes then pass as one event.
  raised.set_event_limit(sse::kImageEventLimit);
  auto got = raised.feed(big);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

}  // namespace
