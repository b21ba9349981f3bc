// The bytes of one streamed write: framing, the head and the body's end in
// the same write, and few buffers however many frames a write holds.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "server/http/gathered_write.h"

namespace {

using server::http::BodyChunk;
using server::http::GatheredWrite;

std::string framed(const std::string& bytes) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", bytes.size());
  return head + bytes + "\r\n";
}

std::string joined(const std::vector<boost::asio::const_buffer>& buffers) {
  std::string out;
  for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(GatheredWrite, FramesEveryQueuedChunkInFewBuffers) {
  const std::string big(GatheredWrite::kCopiedChunk + 1, 'x');
  std::vector<std::string> frames;
  for (int i = 0; i < 63; ++i) frames.push_back("data: {\"n\":" + std::to_string(i) + "}\n\n");
  struct Case {
    const char* name;
    bool chunked;
    bool big_in_middle;
    bool ended;
    std::size_t buffers;
  };
  const Case cases[] = {
      {"a stream's frames, head and end", true, false, true, 1},
      {"a large chunk is referenced, not copied", true, true, false, 3},
      {"a declared length has no framing", false, false, true, 1},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = server::http::make_body_channel();
    std::vector<std::string> sent = frames;
    if (c.big_in_middle) sent[30] = big;
    std::string expected = "HEAD\r\n\r\n";
    for (const std::string& f : sent) {
      ASSERT_TRUE(sender.try_send(BodyChunk(f)));
      expected += c.chunked ? framed(f) : f;
    }
    // An empty chunk would end a chunked body early: it is left out.
    ASSERT_TRUE(sender.try_send(BodyChunk(std::string())));
    if (c.ended && c.chunked) expected += "0\r\n\r\n";
    GatheredWrite write;
    write.add_prefix("HEAD\r\n\r\n");
    write.take_queued(*receiver);
    if (c.ended) write.end_body();
    std::uint64_t body = 0;
    for (const std::string& f : sent) body += f.size();
    EXPECT_EQ(write.size(), body) << c.name;
    const auto& buffers = write.buffers(c.chunked);
    EXPECT_EQ(joined(buffers), expected) << c.name;
    EXPECT_EQ(buffers.size(), c.buffers) << c.name;
    if (c.big_in_middle) {
      EXPECT_EQ(buffers[1].size(), big.size()) << c.name;
    }
  }
}

// The next write holds only what it received: no head, no earlier chunk.
TEST(GatheredWrite, EachWriteStartsAfresh) {
  auto [sender, receiver] = server::http::make_body_channel();
  GatheredWrite write;
  write.add_prefix("HEAD\r\n\r\n");
  ASSERT_TRUE(sender.try_send(BodyChunk(std::string("one"))));
  write.take_queued(*receiver);
  EXPECT_EQ(joined(write.buffers(true)), "HEAD\r\n\r\n3\r\none\r\n");
  write.written();
  write.first() = BodyChunk(std::string("two"));
  EXPECT_EQ(write.size(), 3u);
  EXPECT_EQ(joined(write.buffers(true)), "3\r\ntwo\r\n");
}

}  // namespace
