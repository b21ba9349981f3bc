#include "audio_upload/flac_frames.h"

#include <array>
#include <cstring>

#include "audio_upload/mp4_boxes.h"
#include "audio_upload/reader_view.h"

namespace audio_upload {
namespace {

std::uint32_t byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// The header's CRC-8 (polynomial 0x07), a byte at a time: a stream of
// crafted headers asks for one at every other byte.
constexpr std::array<std::uint8_t, 256> kCrc8 = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1;
    table[i] = static_cast<std::uint8_t>(crc);
  }
  return table;
}();

std::uint8_t crc8(std::string_view bytes) {
  std::uint8_t crc = 0;
  for (char c : bytes) crc = kCrc8[crc ^ static_cast<std::uint8_t>(c)];
  return crc;
}

// The length of the coded frame or sample number at `at`, one byte and up
// to six more of the form 10xxxxxx; none when it is not well formed.
std::optional<std::size_t> coded_number_length(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  const std::uint32_t first = byte(bytes, at);
  std::size_t more = 0;
  while (more < 7 && (first & (0x80u >> more)) != 0) ++more;
  if (more == 1 || more == 7) return std::nullopt;  // a lone continuation byte, or 0xFE and 0xFF
  const std::size_t length = more == 0 ? 1 : more;
  if (at + length > bytes.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(bytes, at + i) & 0xC0) != 0x80) return std::nullopt;
  }
  return length;
}

// A big-endian field of at most three bytes.
std::uint32_t field(std::string_view bytes, std::size_t at, std::size_t n) {
  return static_cast<std::uint32_t>(mp4::big_endian(bytes, at, n));
}

}  // namespace

std::optional<FlacFrameHeader> flac_frame_header(std::string_view bytes) {
  if (bytes.size() < 6 || byte(bytes, 0) != 0xFF || (byte(bytes, 1) & 0xFE) != 0xF8) return std::nullopt;
  const std::uint32_t block_code = byte(bytes, 2) >> 4;
  const std::uint32_t rate_code = byte(bytes, 2) & 0x0F;
  const std::uint32_t channels = byte(bytes, 3) >> 4;
  const std::uint32_t sample_size = (byte(bytes, 3) >> 1) & 7;
  // Reserved codes, and the bit that must be 0. A sample size of code 7
  // (32 bits) is taken, as newer decoders take it.
  if (block_code == 0 || rate_code == 15 || channels > 10 || sample_size == 3 || (byte(bytes, 3) & 1) != 0) {
    return std::nullopt;
  }
  const std::optional<std::size_t> number = coded_number_length(bytes, 4);
  if (!number) return std::nullopt;
  std::size_t at = 4 + *number;
  const std::size_t block_bytes = block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
  const std::size_t rate_bytes = rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
  if (at + block_bytes + rate_bytes + 1 > bytes.size()) return std::nullopt;
  FlacFrameHeader h;
  if (block_code == 1) {
    h.samples = 192;
  } else if (block_code <= 5) {
    h.samples = 576u << (block_code - 2);
  } else if (block_code <= 7) {
    h.samples = field(bytes, at, block_bytes) + 1;
  } else {
    h.samples = 256u << (block_code - 8);
  }
  at += block_bytes;
  static constexpr std::array<std::uint32_t, 12> kRates = {0,     88200, 176400, 192000, 8000,  16000,
                                                           22050, 24000, 32000,  44100,  48000, 96000};
  const std::uint32_t told = field(bytes, at, rate_bytes);
  h.rate = rate_code < 12 ? kRates[rate_code] : rate_code == 12 ? told * 1000 : rate_code == 13 ? told : told * 10;
  at += rate_bytes;
  if (crc8(bytes.substr(0, at)) != byte(bytes, at)) return std::nullopt;
  return h;
}

std::size_t flac_frames_start(std::string_view bytes) {
  std::size_t at = id3v2_tag_length(bytes);
  if (at > bytes.size() || bytes.substr(at, 4) != "fLaC") return 0;
  at += 4;
  // Each metadata block: a last-block flag and type, a 24-bit length.
  for (bool last = false; !last;) {
    if (bytes.size() - at < 4) return 0;
    last = (byte(bytes, at) & 0x80) != 0;
    const std::size_t length = field(bytes, at + 1, 3);
    if (length > bytes.size() - at - 4) return 0;
    at += 4 + length;
  }
  return at;
}

std::optional<SampleSum> flac_stream_samples(std::string_view bytes, std::uint32_t stream_rate) {
  SampleSum sum;
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* at = begin + flac_frames_start(bytes);
  // A header opens with 0xFF: the places that hold one are found a byte
  // value at a time.
  while (at < end) {
    const auto* next = static_cast<const char*>(std::memchr(at, 0xFF, static_cast<std::size_t>(end - at)));
    if (next == nullptr) break;
    const std::string_view rest(next, static_cast<std::size_t>(end - next));
    if (const std::optional<FlacFrameHeader> h = flac_frame_header(rest.substr(0, 16))) {
      if (!sum.add(h->samples, h->rate != 0 ? h->rate : stream_rate)) return std::nullopt;
    }
    at = next + 1;
  }
  return sum;
}

}  // namespace audio_upload
