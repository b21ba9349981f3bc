#pragma once
// The bytes of one write of a streamed HTTP/1.1 response: the response head
// (in the first write), the body chunk received and those already queued
// behind it, each framed as an HTTP/1.1 chunk when the body is chunked, and
// the last chunk once the body has ended. Small pieces are copied into one
// buffer, so that a write is one system call however many frames it holds
// (a composed write sends at most 16 buffers per call); a large chunk is
// referenced where it lies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "server/http/body_channel.h"

namespace server::http {

class GatheredWrite {
 public:
  // Chunks up to this size are copied; larger ones are referenced.
  static constexpr std::size_t kCopiedChunk = 4096;

  // Bytes that go first, before any chunk (the response head).
  void add_prefix(std::string_view bytes) { prefix_.append(bytes); }
  std::size_t prefix_size() const { return prefix_.size(); }
  // Where the next received chunk goes; clears the previous write's.
  BodyChunk& first();
  // Takes the chunks queued now, up to the channel's capacity.
  void take_queued(BodyReceiver& receiver);
  // The body ends with this write (the last chunk of a chunked body).
  void end_body() { ended_ = true; }
  // The body bytes taken since the last `first`.
  std::uint64_t size() const;
  // The write; valid until the next call of any other method.
  const std::vector<boost::asio::const_buffer>& buffers(bool chunked);
  // After the write: room taken by a large write goes back.
  void written();

 private:
  void flush_packed(std::size_t& from);

  std::string prefix_;
  std::vector<BodyChunk> chunks_;
  bool ended_ = false;
  std::string packed_;
  // Each piece of the write: a span of `packed_` (data null) or a chunk's
  // own bytes.
  struct Piece {
    const char* data;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Piece> pieces_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace server::http
