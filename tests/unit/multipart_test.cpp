// Multipart parsing: part heads, content, delimiters and the close
// delimiter, each body fed whole, split at every byte edge, and byte by byte.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "multipart/parser.h"

namespace {

using multipart::Failure;
using multipart::PartHead;
using multipart::Status;

struct Part {
  PartHead head;
  std::string content;
  bool operator==(const Part&) const = default;
};

struct Collector final : multipart::Handler {
  std::vector<Part> parts;
  bool open = false;
  bool on_part_begin(PartHead head) override {
    EXPECT_FALSE(open);
    parts.push_back({std::move(head), {}});
    open = true;
    return true;
  }
  bool on_part_data(std::string_view bytes) override {
    EXPECT_TRUE(open);
    EXPECT_FALSE(bytes.empty());
    parts.back().content.append(bytes);
    return true;
  }
  bool on_part_end() override {
    EXPECT_TRUE(open);
    open = false;
    return true;
  }
};

struct Outcome {
  std::vector<Part> parts;
  std::optional<Failure> failure;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  for (const Part& p : o.parts) {
    *os << "[" << p.head.name.value_or("-") << "|" << p.head.filename.value_or("-") << "|"
        << p.head.content_type.value_or("-") << "] " << testing::PrintToString(p.content) << "; ";
  }
  if (o.failure) *os << (*o.failure == Failure::malformed ? "malformed" : "size_limit");
}

Outcome run(const std::vector<std::string_view>& chunks, std::uint64_t limit = 1 << 20,
            std::size_t max_head = 256) {
  multipart::Parser p("XyZ", multipart::Policy{limit, max_head});
  Collector c;
  Outcome out;
  Status s = Status::more;
  for (std::string_view chunk : chunks) {
    s = p.feed(chunk, c);
    if (s == Status::failed) break;
  }
  if (s != Status::failed) s = p.finish();
  if (s == Status::failed) out.failure = p.failure();
  out.parts = std::move(c.parts);
  return out;
}

PartHead head(std::optional<std::string> name, std::optional<std::string> filename = std::nullopt,
              std::optional<std::string> type = std::nullopt) {
  return PartHead{std::move(name), std::move(filename), std::move(type)};
}

struct Case {
  std::string body;
  std::vector<Part> parts;
  std::optional<Failure> failure = std::nullopt;
};

const std::string kField = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";

std::vector<Case> cases() {
  return {
      // One text part, one file part with its type, the close delimiter.
      {kField + "hello\r\n--XyZ\r\n"
                "content-disposition: form-data; name=file; filename=\"x y.wav\"\r\n"
                "Content-Type:  audio/wav \r\n\r\nRIFF\r\n\r\n--XyZ--\r\n",
       {{head("a"), "hello"}, {head("file", "x y.wav", "audio/wav"), "RIFF\r\n"}}},
      // Preamble and epilogue are ignored; padding after a delimiter.
      {"preamble\r\n--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--"
       "anything\r\n--XyZ\r\n",
       {{head("a"), "v"}}},
      // Content that nearly holds the delimiter, empty content, no headers.
      {kField + "\r\n--XyY\r\r\n--Xy\r\n--XyZ\r\n\r\n\r\n--XyZ\r\n\r\nz\r\n--XyZ--",
       {{head("a"), "\r\n--XyY\r\r\n--Xy"}, {head(std::nullopt), ""}, {head(std::nullopt), "z"}}},
      // Quoted strings are unescaped; unknown parameters and headers ignored.
      {"--XyZ\r\nX-Other: 1\r\nContent-Disposition: form-data; filename*=utf-8''q; "
       "name=\"a\\\"b\\\\c\"; filename=\"C:\\\\dir\\\\f\xC3\xA9.mp3\";\r\n\r\nq\r\n--XyZ--",
       {{head("a\"b\\c", "C:\\dir\\f\xC3\xA9.mp3"), "q"}}},
      // The first delimiter may follow a line break.
      {"\r\n--XyZ\r\n\r\nv\r\n--XyZ--", {{head(std::nullopt), "v"}}},
      // No close delimiter: truncated, also inside a part and inside a head.
      {kField + "hello\r\n--XyZ\r\n", {{head("a"), "hello"}}, Failure::malformed},
      {kField + "hel", {{head("a"), "hel"}}, Failure::malformed},
      {"--XyZ\r\nContent-Disp", {}, Failure::malformed},
      {"no delimiter at all", {}, Failure::malformed},
      {"", {}, Failure::malformed},
      // Bad bytes after a delimiter, a header line without a colon, a
      // folded header line, a control byte, a bad quoted string, bad UTF-8.
      {"--XyZx\r\n\r\nv\r\n--XyZ--", {}, Failure::malformed},
      {"--XyZ-x", {}, Failure::malformed},
      {"--XyZ\r\nno colon\r\n\r\nv\r\n--XyZ--", {}, Failure::malformed},
      {"--XyZ\r\nA: b\r\n c\r\n\r\nv\r\n--XyZ--", {}, Failure::malformed},
      {"--XyZ\r\nA: b\x01\r\n\r\nv\r\n--XyZ--", {}, Failure::malformed},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--", {},
       Failure::malformed},
      {"--XyZ\r\nContent-Disposition: form-data; name=\r\n\r\nv\r\n--XyZ--", {},
       Failure::malformed},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"\xC3\"\r\n\r\nv\r\n--XyZ--", {},
       Failure::malformed},
      // A head over its bound (256 bytes here); just within it reads.
      {"--XyZ\r\nA: " + std::string(300, 'a') + "\r\n\r\nv\r\n--XyZ--", {}, Failure::malformed},
      {"--XyZ\r\nA: " + std::string(256 - 7, 'a') + "\r\n\r\nv\r\n--XyZ--",
       {{head(std::nullopt), "v"}}},
  };
}

TEST(Multipart, BodiesReadAlikeHoweverSplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.body);
    Outcome want{c.parts, c.failure};
    EXPECT_EQ(run({c.body}), want);
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      std::string_view b(c.body);
      EXPECT_EQ(run({b.substr(0, cut), b.substr(cut)}), want) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.body.size(); ++i) bytes.push_back(std::string_view(c.body).substr(i, 1));
    EXPECT_EQ(run(bytes), want) << "byte by byte";
  }
}

TEST(Multipart, BodyLimitIsASizeFailure) {
  std::string body = kField + "hello\r\n--XyZ--";
  EXPECT_EQ(run({body}, body.size()).failure, std::nullopt);
  EXPECT_EQ(run({body}, body.size() - 1).failure, Failure::size_limit);
  // The bytes within the limit decide first, however the body was cut: a
  // close delimiter within it ends the read (what follows is ignored), a
  // fault within it is malformed.
  const std::string broken = "--XyZ\r\nbad head\r\n\r\n" + std::string(64, 'x');
  for (std::size_t cut = 0; cut <= body.size() + 1; ++cut) {
    const std::string whole = body + "x";
    std::string_view w(whole);
    EXPECT_EQ(run({w.substr(0, cut), w.substr(cut)}, body.size()).failure, std::nullopt) << cut;
    std::string_view b(broken);
    EXPECT_EQ(run({b.substr(0, cut), b.substr(cut)}, 24).failure, Failure::malformed) << cut;
  }
}

TEST(Multipart, HandlerStopsTheParse) {
  struct Stopper final : multipart::Handler {
    int data = 0;
    bool on_part_begin(PartHead) override { return true; }
    bool on_part_data(std::string_view) override { return ++data < 2; }
    bool on_part_end() override { return true; }
  } h;
  multipart::Parser p("XyZ", multipart::Policy{1 << 20, 256});
  EXPECT_EQ(p.feed(kField + "ab", h), Status::more);
  EXPECT_TRUE(p.in_part());
  EXPECT_EQ(p.feed("cd", h), Status::stopped);
}

TEST(Multipart, BoundaryFromContentType) {
  struct Row {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const std::vector<Row> rows = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"a b:c\"; charset=utf-8", "a b:c"},
      {"MULTIPART/FORM-DATA; Boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; charset=utf-8; boundary=x;", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=\"a\x7f\"", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(multipart::boundary_from_content_type(r.content_type), r.boundary) << r.content_type;
  }
}

}  // namespace
