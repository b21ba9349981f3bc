#pragma once
// Ogg and Matroska/WebM files written byte by byte for the audio
// measurement's tests and benchmark: Ogg pages of one stream with their
// checksums, Opus headers, Matroska elements, and an hour's worth of the
// 2.5 ms Opus packets an encoder writes for silence.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::audio {

inline void le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint32_t ogg_crc(const std::string& page) {
  std::uint32_t crc = 0;
  for (unsigned char c : page) {
    crc ^= static_cast<std::uint32_t>(c) << 24;
    for (int i = 0; i < 8; ++i) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Ogg pages of one logical stream: the first packet alone on the first page,
// the second alone on the next, every other packet on pages of at most
// `per_page` packets; packet `i` is `packet(i)`.
inline std::vector<std::string> ogg_pages(std::size_t count,
                                          const std::function<std::string_view(std::size_t)>& packet,
                                          std::uint32_t serial = 7, std::uint32_t samples_per_packet = 960,
                                          std::size_t per_page = 50) {
  std::vector<std::string> out;
  std::uint32_t sequence = 0;
  std::uint64_t granule = 0;
  std::size_t i = 0;
  while (i < count) {
    std::size_t n = i < 2 ? 1 : std::min<std::size_t>(per_page, count - i);
    std::string lacing;
    std::string body;
    for (std::size_t k = i; k < i + n; ++k) {
      std::size_t size = packet(k).size();
      for (; size >= 255; size -= 255) lacing.push_back(static_cast<char>(255));
      lacing.push_back(static_cast<char>(size));
      body += packet(k);
    }
    if (i >= 2) granule += n * samples_per_packet;
    std::uint8_t flags = (i == 0 ? 0x02 : 0) | (i + n == count ? 0x04 : 0);
    std::string page = "OggS";
    page.push_back('\0');
    page.push_back(static_cast<char>(flags));
    le(page, i < 2 ? 0 : granule, 8);
    le(page, serial, 4);
    le(page, sequence++, 4);
    le(page, 0, 4);
    page.push_back(static_cast<char>(lacing.size()));
    page += lacing + body;
    std::uint32_t crc = ogg_crc(page);
    for (int b = 0; b < 4; ++b) page[22 + b] = static_cast<char>((crc >> (8 * b)) & 0xFF);
    out.push_back(std::move(page));
    i += n;
  }
  return out;
}

inline std::vector<std::string> ogg_pages(const std::vector<std::string>& packets, std::uint32_t serial = 7) {
  return ogg_pages(packets.size(), [&](std::size_t i) { return std::string_view(packets[i]); }, serial);
}

inline std::string ogg(const std::vector<std::string>& packets, std::uint32_t serial = 7) {
  std::string out;
  for (const std::string& page : ogg_pages(packets, serial)) out += page;
  return out;
}

inline std::vector<std::string> opus_headers() {
  std::string head = "OpusHead";
  head.push_back('\x01');  // version
  head.push_back('\x01');  // channels
  le(head, 0, 2);          // pre-skip
  le(head, 48000, 4);
  le(head, 0, 2);  // gain
  head.push_back('\0');
  std::string tags = "OpusTags";
  le(tags, 4, 4);
  tags += "test";
  le(tags, 0, 4);
  return {head, tags};
}

inline std::string ogg_opus(std::size_t packets, std::string packet = std::string("\xFC\x01\x02", 3)) {
  std::vector<std::string> all = opus_headers();
  for (std::size_t i = 0; i < packets; ++i) all.push_back(packet);
  return ogg(all);
}

// Matroska elements: the ID's bytes, an eight-byte size, the content.
inline std::string ebml(std::uint32_t id, const std::string& content) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0) out.push_back(static_cast<char>((id >> shift) & 0xFF));
  }
  out.push_back('\x01');
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((content.size() >> shift) & 0xFF));
  return out + content;
}

inline std::string ebml_uint(std::uint32_t id, std::uint64_t v) {
  std::string be;
  for (int shift = 56; shift >= 0; shift -= 8) be.push_back(static_cast<char>((v >> shift) & 0xFF));
  return ebml(id, be);
}

inline std::string ebml_float(std::uint32_t id, double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return ebml_uint(id, bits);
}

struct MkvTrack {
  std::uint64_t type;  // 1 video, 2 audio
  std::string codec;
  double rate = 48000;
  std::string codec_private = "";
  std::string content_encodings = "";  // a ContentEncodings element, whole
};

// A ContentEncodings element compressing what `scope` names of its track
// (1 each frame, 2 its CodecPrivate) with `algorithm` (0 zlib, 1 bzip2,
// 3 header stripping, whose stripped bytes are `settings`).
inline std::string content_compression(std::uint64_t algorithm, const std::string& settings = "",
                                       std::uint64_t scope = 1) {
  std::string compression = ebml_uint(0x4254, algorithm);
  if (!settings.empty()) compression += ebml(0x4255, settings);
  return ebml(0x6D80, ebml(0x6240, ebml_uint(0x5031, 0) + ebml_uint(0x5032, scope) + ebml_uint(0x5033, 0) +
                                       ebml(0x5034, compression)));
}

// `data` as a zlib stream of one block of fixed Huffman codes: each byte a
// literal, and a run of 258 bytes equal to the one before a match at
// distance 1 (so a run of one byte shrinks 160-fold).
inline std::string zlib_stream(std::string_view data) {
  std::string out("\x78\x01", 2);
  std::uint32_t pending = 0;
  int filled = 0;
  const auto put = [&](std::uint32_t value, int count) {  // least significant bit first
    for (int i = 0; i < count; ++i) {
      pending |= ((value >> i) & 1u) << filled;
      if (++filled == 8) {
        out.push_back(static_cast<char>(pending));
        pending = 0;
        filled = 0;
      }
    }
  };
  const auto code = [&](std::uint32_t value, int count) {  // Huffman codes, most significant bit first
    for (int i = count - 1; i >= 0; --i) put((value >> i) & 1u, 1);
  };
  put(1, 1);  // the final block
  put(1, 2);  // of fixed codes
  for (std::size_t i = 0; i < data.size();) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (i > 0 && data.size() - i >= 258 &&
        data.substr(i, 258).find_first_not_of(data[i - 1]) == std::string_view::npos) {
      code(0xC5, 8);  // length 258
      code(0, 5);     // distance 1
      i += 258;
      continue;
    }
    if (byte < 144) {
      code(0x30 + byte, 8);
    } else {
      code(0x190 + byte - 144, 9);
    }
    ++i;
  }
  code(0, 7);  // end of block
  if (filled > 0) out.push_back(static_cast<char>(pending));
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = b << 16 | a;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xFF));
  return out;
}

// A Matroska file of `tracks` and `clusters` (whole elements).
inline std::string matroska_file(const std::vector<MkvTrack>& tracks, const std::string& clusters,
                          const std::string& doc_type) {
  std::string header = ebml(0x1A45DFA3, ebml_uint(0x4286, 1) + ebml_uint(0x42F7, 1) + ebml_uint(0x42F2, 4) +
                                            ebml_uint(0x42F3, 8) + ebml(0x4282, doc_type) +
                                            ebml_uint(0x4287, 4) + ebml_uint(0x4285, 2));
  std::string entries;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const MkvTrack& t = tracks[i];
    std::string entry = ebml_uint(0xD7, i + 1) + ebml_uint(0x73C5, i + 1) + ebml_uint(0x83, t.type) +
                        ebml(0x86, t.codec);
    if (!t.codec_private.empty()) entry += ebml(0x63A2, t.codec_private);
    entry += t.content_encodings;
    entry += t.type == 2 ? ebml(0xE1, ebml_float(0xB5, t.rate) + ebml_uint(0x9F, 1))
                         : ebml(0xE0, ebml_uint(0xB0, 16) + ebml_uint(0xBA, 16));
    entries += ebml(0xAE, entry);
  }
  std::string segment = ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000000)) + ebml(0x1654AE6B, entries) + clusters;
  return header + ebml(0x18538067, segment);
}

// One cluster holding `blocks` blocks of `packet` for track 1.
inline std::string matroska(const std::vector<MkvTrack>& tracks, int blocks, const std::string& packet,
                     const std::string& doc_type = "matroska") {
  std::string cluster = ebml_uint(0xE7, 0);
  for (int i = 0; i < blocks; ++i) {
    std::string block("\x81\x00\x00\x80", 4);
    block[2] = static_cast<char>(i);  // relative timecode
    cluster += ebml(0xA3, block + packet);
  }
  return matroska_file(tracks, ebml(0x1F43B675, cluster), doc_type);
}

// The 2.5 ms packet an Opus encoder writes for silence at its lowest rate.
inline const std::string kShortOpusPacket("\x80\xFF\xFE", 3);
inline constexpr std::size_t kPacketsAnHour = 1'440'000;

// Ogg Opus of `packets` such packets, 255 to a page, as an encoder writes it.
inline std::string short_packet_ogg(std::size_t packets) {
  const std::vector<std::string> head = opus_headers();
  std::string out;
  const auto packet = [&](std::size_t i) { return i < 2 ? std::string_view(head[i]) : kShortOpusPacket; };
  for (const std::string& page : ogg_pages(packets + 2, packet, 7, 120, 255)) out += page;
  return out;
}

// WebM of `packets` such packets, 4,000 (ten seconds) to a cluster, each a
// simple block of one-byte size.
inline std::string short_packet_webm(std::size_t packets) {
  std::string clusters;
  for (std::size_t first = 0; first < packets; first += 4000) {
    std::string cluster = ebml_uint(0xE7, first * 5 / 2);
    for (std::size_t i = first; i < std::min(packets, first + 4000); ++i) {
      const std::size_t relative = (i - first) * 5 / 2;
      cluster += std::string("\xA3", 1) + static_cast<char>(0x80 | (4 + kShortOpusPacket.size())) + "\x81" +
                 static_cast<char>(relative >> 8) + static_cast<char>(relative & 0xFF) + "\x80" + kShortOpusPacket;
    }
    clusters += ebml(0x1F43B675, cluster);
  }
  return matroska_file({{2, "A_OPUS"}}, clusters, "webm");
}

// An upload, named, and what it measures.

}  // namespace testing_support::audio
