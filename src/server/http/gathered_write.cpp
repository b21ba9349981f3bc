/*
 * Gathers the pieces of one streamed response write into a buffer list. `first` and `take_queued`
 * collect the chunks, `buffers` frames them and lays them out, and `written` drops them once the
 * write is done. Large chunks are sent from their own memory, so they must stay held until then.
 */
#include "server/http/gathered_write.h"

namespace server::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Room kept from write to write: about one frame of a paced stream. Every
// open stream holds it, so the room of a larger write goes back.
constexpr std::size_t kKeptRoom = 512;

// Digits come out lowest first and are appended in reverse: 26 gives "a", "1", so "1a" and a CRLF.
void append_chunk_head(std::string& out, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[2 * sizeof(std::size_t)];
  std::size_t n = 0;
  do {
    digits[n++] = kHex[size % 16];
    size /= 16;
  } while (size != 0);
  while (n > 0) out.push_back(digits[--n]);
  out.append(kCrlf);
}

}  // namespace

BodyChunk& GatheredWrite::first() {
  chunks_.resize(1);
  chunks_.front() = BodyChunk();
  return chunks_.front();
}

// Chunks already held count toward the capacity.
void GatheredWrite::take_queued(BodyReceiver& receiver) {
  BodyChunk next;
  while (chunks_.size() < kBodyChannelCapacity && receiver.try_receive(next)) chunks_.push_back(std::move(next));
}

std::uint64_t GatheredWrite::size() const {
  std::uint64_t total = 0;
  for (const BodyChunk& chunk : chunks_) total += chunk.bytes().size();
  return total;
}

void GatheredWrite::flush_packed(std::size_t& from) {
  // Stored as an offset, since a later append may move the bytes of `packed_`.
  if (packed_.size() > from) pieces_.push_back(Piece{nullptr, from, packed_.size() - from});
  from = packed_.size();
}

const std::vector<boost::asio::const_buffer>& GatheredWrite::buffers(bool chunked) {
  packed_.clear();
  pieces_.clear();
  buffers_.clear();
  packed_.append(prefix_);
  // The head goes out once; its memory is freed here.
  std::string().swap(prefix_);
  std::size_t from = 0;
  for (const BodyChunk& chunk : chunks_) {
    const std::string_view bytes = chunk.bytes();
    if (bytes.empty()) continue;  // an empty chunk would end a chunked body
    if (chunked) append_chunk_head(packed_, bytes.size());
    if (bytes.size() <= kCopiedChunk) {
      packed_.append(bytes);
    } else {
      // Chunked bodies of 5 and 5000 bytes give three pieces: 16 packed bytes ending in "1388" and
      // CRLF, the 5000 referenced, then the closing CRLF.
      flush_packed(from);
      pieces_.push_back(Piece{bytes.data(), 0, bytes.size()});
    }
    if (chunked) packed_.append(kCrlf);
  }
  if (ended_ && chunked) packed_.append(kLastChunk);
  flush_packed(from);
  // Spans of `packed_` are taken once it has stopped growing.
  for (const Piece& p : pieces_) {
    buffers_.push_back(p.data ? boost::asio::buffer(p.data, p.size)
                              : boost::asio::buffer(packed_.data() + p.offset, p.size));
  }
  return buffers_;
}

void GatheredWrite::written() {
  chunks_.clear();
  // Swapped, as `clear` would keep the capacity.
  if (packed_.capacity() > kKeptRoom) std::string().swap(packed_);
  if (chunks_.capacity() > 8) std::vector<BodyChunk>().swap(chunks_);
  if (pieces_.capacity() > 8) std::vector<Piece>().swap(pieces_);
  if (buffers_.capacity() > 8) std::vector<boost::asio::const_buffer>().swap(buffers_);
}

}  // namespace server::http
