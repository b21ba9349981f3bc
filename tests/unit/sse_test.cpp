// SSE frame decoding: fields, line endings, chunk splits, the event limit and
// the end of the body.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sse/decoder.h"

namespace {

using sse::SseEvent;

// The result of one decoder run. When `error` is set, `events` may still hold what earlier
// successful feeds returned, so a failing case is judged by its error alone.
struct Outcome {
  std::vector<SseEvent> events;
  std::optional<std::string> error;
};

// Feeds the chunks in order to one fresh decoder and then finishes it once. The first failing feed
// ends the run without calling `finish`, so the error kept is the earliest one.
Outcome run(const std::vector<std::string>& chunks, std::uint64_t limit = sse::kDefaultEventLimit) {
  sse::SseDecoder d(limit);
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
  if (!last) {
    r.error = last.error();
  } else if (*last) {
    // `finish` wraps its answer twice: the outer layer tells success from failure, the inner one
    // whether a last event was pending. The outer layer is tested first, because the inner one
    // exists only on success.
    r.events.push_back(std::move(**last));
  }
  return r;
}

// Takes the data first so that the name can be left out. A missing name and an empty one are
// different values: `event:` with nothing after it must give "", not nullopt.
SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
  return SseEvent{std::move(name), std::move(data)};
}

// A null `error` means the body must decode. `body` is a C string, so it ends at its first zero
// byte and a case can't contain one.
struct Case {
  const char* body;
  std::vector<SseEvent> events;
  const char* error = nullptr;
};

const std::vector<Case>& cases() {
  // Some neighbouring rows differ in one detail. `data:  a` loses one of its two blanks. An
  // `event: x` closed by a blank line without data gives nothing, and its name does not pass to
  // the next event. A byte order mark makes the first line an unknown field, so only `ok` arrives.
  // At the end of the body, `data:` still gives an empty event, while a bare `data` is an
  // incomplete field.
  static const std::vector<Case> k = {
      {"data: a\r\n\r\n", {ev("a")}},
      {"data:a\n\n", {ev("a")}},
      {"data:  a\n\n", {ev(" a")}},
      {"data: a\ndata: b\n\n", {ev("a\nb")}},
      {"data\n\n", {ev("")}},
      {"data:\ndata:\n\n", {ev("\n")}},
      {"event: x\n\ndata: y\n\n", {ev("y")}},
      {"event: x\ndata: y\n\n", {ev("y", "x")}},
      {"event:\ndata: y\n\n", {ev("y", "")}},
      {"event: a\nevent: b\ndata: y\n\n", {ev("y", "b")}},
      {": keep-alive\n\n", {}},
      {"data: x\r\r\n\n", {ev("x\r")}},
      {"data: x\r\n\r\ndata: y\n\n", {ev("x"), ev("y")}},
      {"data: a\rb\n\n", {ev("a\rb")}},
      {"\xEF\xBB\xBF" "data: bom\n\ndata: ok\n\n", {ev("ok")}},
      {"Data: z\nid: 7\nretry: 5\ndata: v\n\n", {ev("v")}},
      {"data: caf\xC3\xA9\n\n", {ev("caf\xC3\xA9")}},
      {"data: 0123456789abcdef\xC3\xA9xyz\n\n", {ev("0123456789abcdef\xC3\xA9xyz")}},
      {"data: tail", {ev("tail")}},
      {"data: a\n\ndata: tail\r", {ev("a"), ev("tail")}},
      {"data: a\ndata: tail", {ev("a\ntail")}},
      {"data:", {ev("")}},
      {"data: one\n", {ev("one")}},
      {": comment at end", {}},
      {"", {}},
      {"\n\n\n", {}},
      {"event: x", {}, "provider stream ended with an incomplete SSE field"},
      {"data", {}, "provider stream ended with an incomplete SSE field"},
      {"id: 3", {}, "provider stream ended with an incomplete SSE field"},
      {"data: \xFF\n\n", {}, "provider stream contains invalid UTF-8"},
      {"data: ok\n\ndata: \xC3\n\n", {}, "provider stream contains invalid UTF-8"},
      {"data: \xFF", {}, "provider stream contains invalid UTF-8"},
      {"data: 0123456789abcdef01234567\xE2\x82\n\n", {}, "provider stream contains invalid UTF-8"},
  };
  return k;
}

// The ASSERT macros return from this helper only, so the caller's loop goes on to the next case.
// `how` names the body and split in the failure output.
void expect_case(const Case& c, const Outcome& got, const std::string& how) {
  if (c.error) {
    ASSERT_TRUE(got.error.has_value()) << how;
    EXPECT_EQ(*got.error, c.error) << how;
  } else {
    // The streamed operands are evaluated only when the assertion fails, which is when `got.error`
    // holds a value to dereference.
    ASSERT_FALSE(got.error.has_value()) << how << ": " << *got.error;
    EXPECT_EQ(got.events, c.events) << how;
  }
}

TEST(SseDecoder, FieldsAndLineEndings) {
  for (const auto& c : cases()) expect_case(c, run({c.body}), std::string("whole: ") + c.body);
}

// Chunk borders must not show in the result. The splits fall between a carriage return and its
// line feed, inside multi-byte characters and inside the byte order mark.
TEST(SseDecoder, EverySplitGivesTheSameEvents) {
  for (const auto& c : cases()) {
    std::string body = c.body;
    // Both ends are included, so an empty chunk is also fed before and after the whole body.
    for (std::size_t at = 0; at <= body.size(); ++at) {
      expect_case(c, run({body.substr(0, at), body.substr(at)}),
                  "split at " + std::to_string(at) + ": " + body);
    }
    std::vector<std::string> bytes;
    for (char ch : body) bytes.emplace_back(1, ch);
    // For the empty body `bytes` has no elements, so this run calls `finish` without any feed.
    expect_case(c, run(bytes), "byte by byte: " + body);
  }
}

// The limit covers every line of the event, each with its line ending, and
// the blank line that ends it.
TEST(SseDecoder, EventLimitAtItsExactEdge) {
  const std::uint64_t limit = 64;
  // "data: " + payload + "\n" + "\n" == limit.
  std::string fits = "data: " + std::string(limit - 8, 'x') + "\n\n";
  // 6 bytes of field name and blank, 56 of payload and 2 line feeds make 64.
  ASSERT_EQ(fits.size(), limit);
  Outcome ok = run({fits}, limit);
  ASSERT_FALSE(ok.error);
  ASSERT_EQ(ok.events.size(), 1u);

  // One more payload byte, 57, gives 65 and crosses the limit.
  std::string over = "data: " + std::string(limit - 7, 'x') + "\n\n";
  EXPECT_EQ(run({over}, limit).error, "provider stream event exceeds the size limit");

  // Comment and ignored lines count too.
  std::string with_comment = ": c\nid: 1\ndata: " + std::string(limit - 18, 'x') + "\n\n";
  // 4 bytes of comment line, 6 of id line, 6 of `data: `, 46 of payload and 2 line feeds again
  // make 64.
  ASSERT_EQ(with_comment.size(), limit);
  EXPECT_FALSE(run({with_comment}, limit).error);
  EXPECT_EQ(run({": c\nid: 1\ndata: " + std::string(limit - 17, 'x') + "\n\n"}, limit).error,
            "provider stream event exceeds the size limit");

  // The count starts again after each event.
  EXPECT_FALSE(run({fits + fits + fits}, limit).error);

  // An unterminated line still waiting for its line feed is counted at once.
  sse::SseDecoder d(limit);
  // 64 bytes without a line ending are just accepted; the single byte fed next must fail in that
  // call, not later in `finish`.
  ASSERT_TRUE(d.feed(std::string(limit, 'x')));
  auto more = d.feed("x");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "provider stream event exceeds the size limit");

  // And at the end of the body.
  std::string tail = "data: " + std::string(limit - 6, 'x');
  // 6 + 58 bytes reach 64 with no line ending, and none is added to the count for the missing one.
  EXPECT_FALSE(run({tail}, limit).error);
  EXPECT_EQ(run({tail + "x"}, limit).error, "provider stream event exceeds the size limit");
}

TEST(SseDecoder, DefaultLimitAcceptsExactlyFourMillionBytes) {
  const std::uint64_t limit = sse::kDefaultEventLimit;
  std::string body = "data: " + std::string(limit - 8, 'y') + "\n\n";
  sse::SseDecoder d;
  auto got = d.feed(body);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The 8 bytes missing from the data are `data: ` and the two line feeds, which count towards the
  // limit but not the payload.
  EXPECT_EQ((*got)[0].data.size(), limit - 8);
  sse::SseDecoder d2;
  auto over = d2.feed("data: " + std::string(limit - 7, 'y') + "\n\n");
  ASSERT_FALSE(over);
}

// A feed returns either events or an error, so `a`, complete before the bad byte, is lost with the
// call. Events returned by earlier calls stay with the caller.
TEST(SseDecoder, EventsBeforeAFailureInTheSameCallAreDiscarded) {
  sse::SseDecoder d;
  auto got = d.feed("data: a\n\ndata: \xFF\n\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "provider stream contains invalid UTF-8");
}

TEST(SseDecoder, DecodeLineDropsOneCarriageReturn) {
  EXPECT_EQ(*sse::decode_line("a\r"), "a");
  EXPECT_EQ(*sse::decode_line("a\r\r"), "a\r");
  EXPECT_EQ(*sse::decode_line("\r"), "");
  // C0 AF is an overlong encoding of a slash, which UTF-8 forbids, though the bytes have the shape
  // of a two-byte character.
  EXPECT_FALSE(sse::decode_line("\xC0\xAF"));
}

}  // namespace
