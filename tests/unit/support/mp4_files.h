#pragma once
// ISO-MP4 files written byte by byte for the audio measurement's tests: a
// sound track's boxes, movies of several tracks over one region, fragments
// and tags.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::mp4 {

inline void be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string box(const char* type, const std::string& content) {
  std::string out;
  be(out, 8 + content.size(), 4);
  return out + type + content;
}

// Bytes from a text of binary digits (blanks skipped), zero-padded to whole
// bytes: an AudioSpecificConfig written field by field.
inline std::string bits(std::string_view digits) {
  std::string out;
  int used = 0;
  for (char c : digits) {
    if (c == ' ') continue;
    if (used % 8 == 0) out.push_back('\0');
    if (c == '1') out.back() = static_cast<char>(out.back() | (0x80 >> (used % 8)));
    ++used;
  }
  return out;
}

// AAC-LC, mono, 1,024 samples a frame, at 48 kHz and at 44.1 kHz.
inline const std::string kLc48k = bits("00010 0011 0001 0");
inline const std::string kLc44k = bits("00010 0100 0001 0");

// Raw data blocks of AAC-LC, written field by field: an element's type and
// tag, a channel stream's global gain and its window (a long window coding
// no band), pulse, TNS and gain control off, and ID_END.
inline const std::string kSilentChannel = "000 0000  10001100  0 00 0 000000 0  0 0 0";
// One silent mono frame in four bytes, as encoders write silence.
inline const std::string kSilentFrame = bits(kSilentChannel + " 111");
// A block of ID_END alone: a decoder reads it and plays nothing, and the
// measurement counts such a packet as the config's one frame. Media data of
// these bytes makes a packet of any size a packet of one frame.
inline const std::string kEmptyBlock("\xE0", 1);

// An Opus packet of two 10 ms SILK frames (its table of contents alone).
inline const std::string kOpusTwentyMs = "!";

// A raw block of exactly `size` bytes (at least 4): the silent frame, then
// fill elements of the bytes left, then ID_END and zero bytes a decoder
// drops.
inline std::string filled_frame(std::size_t size) {
  std::string digits = kSilentChannel;
  std::size_t left = size > 4 ? size - 4 : 0;  // past the silent frame's four bytes
  while (left >= 2) {
    // A fill element of n payload bytes takes n + 1 bytes, n + 2 from 15 on.
    const std::size_t n = left >= 17 ? std::min<std::size_t>(left - 2, 269) : std::min<std::size_t>(left - 1, 14);
    std::string head = "110";
    for (int bit = 3; bit >= 0; --bit) head += ((n < 15 ? n : 15) >> bit & 1) ? '1' : '0';
    if (n >= 15) {
      for (int bit = 7; bit >= 0; --bit) head += ((n - 14) >> bit & 1) ? '1' : '0';
    }
    digits += " " + head + " " + std::string(8 * n, '0');
    left -= n + (n < 15 ? 1 : 2);
  }
  std::string out = bits(digits + " 111");
  out.resize(size, '\0');
  return out;
}

// A raw block whose every bit past its window is a Huffman code, the most
// codes a byte the block reader meets: one channel of eight short windows
// of 14 bands each, every band intensity stereo, the scale factors' codes 0
// and 100 in turn.
inline std::string intensity_scale_factor_block() {
  std::string digits = "000 0000 01100100 0 10 0 1110 0000000";
  for (int group = 0; group < 8; ++group) digits += " 1111 111 111 000";
  for (int band = 0; band < 8 * 14; ++band) digits += band % 2 == 0 ? " 0" : " 100";
  return bits(digits + " 000 111");
}

// The elementary stream descriptor of an MPEG-4 audio sample entry.
inline std::string esds(const std::string& config) {
  auto descriptor = [](char tag, const std::string& body) { return std::string(1, tag) + char(body.size()) + body; };
  std::string decoder("\x40\x15\0\0\0\0\0\0\0\0\0\0\0", 13);  // MPEG-4 audio stream
  decoder += descriptor('\x05', config);
  std::string es = std::string(3, '\0') + descriptor('\x04', decoder) + descriptor('\x06', std::string(1, '\x02'));
  return box("esds", std::string(4, '\0') + descriptor('\x03', es));
}

// A sound track of an ISO-MP4 file: `samples` samples of `size` bytes, all
// in one chunk; `fourcc` names the sample entry ("mp4a", ".mp3"), which
// carries `config` as its AudioSpecificConfig when one is given. With
// `media_time` set, an edit list plays the track from that sample time on,
// to the end of the samples the time-to-sample table counts: `timed`, when
// it is given, else all of them; the edit is listed `edits` times. Or the
// edit list is `edit_list`, when it holds any. The track's handler says
// what it holds ("vide" for pictures).
struct Edit {
  std::uint32_t duration = 0;  // in the movie's time scale: milliseconds unless it is told
  std::int32_t media_time = 0;
};

struct SoundTrack {
  const char* fourcc = "mp4a";
  std::uint32_t samples = 48;
  std::uint32_t size = 6;
  std::uint32_t rate = 48000;
  std::string config;
  std::optional<std::uint32_t> media_time = std::nullopt;
  std::optional<std::uint32_t> timed = std::nullopt;
  std::uint32_t id = 1;
  std::uint32_t edits = 1;
  const char* handler = "soun";
  std::vector<Edit> edit_list = {};
  bool composition_offsets = false;  // a table of them, each `composition_offset`
  std::int32_t composition_offset = 0;
  std::string second_config = "";  // in an esds box of its own, after the first
  std::optional<std::uint32_t> media_scale = std::nullopt;  // the media header's, when not `rate`
};

inline const std::string kMatrix(
    "\x00\x01\x00\x00\0\0\0\0\0\0\0\0\0\0\0\0\x00\x01\x00\x00\0\0\0\0\0\0\0\0\0\0\0\0\x40\0\0\0", 36);

// The track's box, its chunk at `offset`.
inline std::string sound_trak(const SoundTrack& t, std::uint32_t offset) {
  std::string tkhd("\x00\x00\x00\x07", 4);
  tkhd += std::string(8, '\0');
  be(tkhd, t.id, 4);
  tkhd += std::string(4, '\0');
  be(tkhd, 1000, 4);
  tkhd += std::string(12, '\0');
  be(tkhd, 0x0100, 2);
  tkhd += std::string(2, '\0') + kMatrix + std::string(8, '\0');
  std::string mdhd(12, '\0');
  be(mdhd, t.media_scale.value_or(t.rate), 4);
  be(mdhd, static_cast<std::uint64_t>(t.samples) * 1024, 4);
  be(mdhd, 0x55C4, 2);
  be(mdhd, 0, 2);
  std::string hdlr = std::string(8, '\0') + t.handler + std::string(13, '\0');
  std::string url("\x00\x00\x00\x01", 4);
  std::string dref = std::string(4, '\0');
  be(dref, 1, 4);
  dref += box("url ", url);
  std::string entry(6, '\0');
  be(entry, 1, 2);   // data reference
  entry += std::string(8, '\0');
  be(entry, 1, 2);   // channels
  be(entry, 16, 2);  // sample size
  entry += std::string(4, '\0');
  be(entry, static_cast<std::uint64_t>(t.rate) << 16, 4);
  if (!t.config.empty()) entry += esds(t.config);
  if (!t.second_config.empty()) entry += esds(t.second_config);
  if (std::string_view(t.fourcc) == "Opus") {
    std::string dops("\x00\x01", 2);  // version, one channel
    be(dops, 312, 2);                   // pre-skip
    be(dops, 48000, 4);
    dops += std::string(3, '\0');       // gain, mapping family
    entry += box("dOps", dops);
  }
  std::string stsd(4, '\0');
  be(stsd, 1, 4);
  stsd += box(t.fourcc, entry);
  std::string stts(4, '\0');
  be(stts, 1, 4);
  be(stts, t.timed.value_or(t.samples), 4);
  be(stts, 1024, 4);
  std::string stsc(4, '\0');
  be(stsc, 1, 4);
  be(stsc, 1, 4);
  be(stsc, t.samples, 4);
  be(stsc, 1, 4);
  std::string stsz(4, '\0');
  be(stsz, t.size, 4);
  be(stsz, t.samples, 4);
  std::string edts;
  if (!t.edit_list.empty()) {
    std::string elst(4, '\0');
    be(elst, t.edit_list.size(), 4);
    for (const Edit& e : t.edit_list) {
      be(elst, e.duration, 4);
      be(elst, static_cast<std::uint32_t>(e.media_time), 4);
      be(elst, 0x00010000, 4);
    }
    edts = box("edts", box("elst", elst));
  } else if (t.media_time) {
    std::string elst(4, '\0');
    be(elst, t.edits, 4);
    for (std::uint32_t i = 0; i < t.edits; ++i) {
      be(elst, (static_cast<std::uint64_t>(t.timed.value_or(t.samples)) * 1024 - *t.media_time) * 1000 / t.rate, 4);
      be(elst, *t.media_time, 4);
      be(elst, 0x00010000, 4);
    }
    edts = box("edts", box("elst", elst));
  }
  std::string stco(4, '\0');
  be(stco, 1, 4);
  be(stco, offset, 4);
  std::string stbl =
      box("stsd", stsd) + box("stts", stts) + box("stsc", stsc) + box("stsz", stsz) + box("stco", stco);
  if (t.composition_offsets) {
    std::string ctts(4, '\0');
    be(ctts, 1, 4);
    be(ctts, t.samples, 4);
    be(ctts, static_cast<std::uint32_t>(t.composition_offset), 4);
    stbl += box("ctts", ctts);
  }
  std::string minf = box("smhd", std::string(8, '\0')) + box("dinf", box("dref", dref)) + box("stbl", stbl);
  std::string mdia = box("mdhd", mdhd) + box("hdlr", hdlr) + box("minf", minf);
  return box("trak", box("tkhd", tkhd) + edts + box("mdia", mdia));
}

// Media data of `size` bytes: `pattern` over and over.
inline std::string repeated(std::string_view pattern, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + pattern.size() <= size) out += pattern;
  return out + std::string(pattern.substr(0, size - out.size()));
}

// An ISO-MP4 file of `tracks`, every one of them over the same media data
// of `media` bytes (`pattern` over and over: by default empty AAC blocks,
// a sample of any size one frame); `movie_extra` goes at the end of the
// movie box, `before` before the file type. The movie's times are in
// 1/`movie_scale` seconds.
inline std::string mp4_movie(const std::vector<SoundTrack>& tracks, std::size_t media,
                             const std::string& movie_extra = "", std::string_view pattern = kEmptyBlock,
                             std::uint32_t movie_scale = 1000, const std::string& before = "") {
  std::string mvhd(12, '\0');
  be(mvhd, movie_scale, 4);
  be(mvhd, 1000, 4);
  be(mvhd, 0x00010000, 4);
  be(mvhd, 0x0100, 2);
  mvhd += std::string(10, '\0') + kMatrix + std::string(24, '\0');
  be(mvhd, tracks.size() + 1, 4);
  auto build = [&](std::uint32_t offset) {
    std::string traks;
    for (const SoundTrack& t : tracks) traks += sound_trak(t, offset);
    return before + box("ftyp", std::string("M4A \0\0\0\0M4A isom", 16)) +
           box("moov", box("mvhd", mvhd) + traks + movie_extra);
  };
  std::string head = build(0);
  head = build(static_cast<std::uint32_t>(head.size() + 8));
  return head + box("mdat", repeated(pattern, media));
}

// An ISO-MP4 file with one sound track (above).
inline std::string mp4(const char* fourcc, std::uint32_t samples, std::uint32_t size, std::uint32_t rate = 48000,
                const std::string& config = "", std::optional<std::uint32_t> media_time = std::nullopt,
                std::optional<std::uint32_t> timed = std::nullopt, const std::string& movie_extra = "") {
  return mp4_movie({{.fourcc = fourcc,
                     .samples = samples,
                     .size = size,
                     .rate = rate,
                     .config = config,
                     .media_time = media_time,
                     .timed = timed}},
                   static_cast<std::size_t>(samples) * size, movie_extra,
                   std::string_view(fourcc) == "Opus" ? kOpusTwentyMs : kEmptyBlock);
}

// How the fragments of a fragmented MP4 are laid out.
struct Fragments {
  std::uint32_t count = 1;                // each followed by its media data
  std::optional<std::uint32_t> declared = std::nullopt;  // the samples each run claims, when not those its data holds
  std::uint32_t track = 1;                // the track each names
  const char* wrapper = nullptr;          // a box each fragment's media data is wrapped in
  std::uint32_t indexed = 0;              // fragments that segment indexes before them name
  std::uint32_t indexed_streams = 1;      // the streams indexed so, each by its own indexes
  const char* fourcc = "mp4a";            // AAC-LC at 48 kHz, or "Opus"
  std::string_view pattern = kEmptyBlock;  // the media data, over and over
  bool sizes_each = false;                // each run lists its samples' sizes
  std::uint32_t edits = 0;                // the movie's edit list plays the track so many times, to its end
  std::uint32_t media_time = 0;           // from this time of the media on
  bool split_run = false;                 // each run in two, the second giving no data offset
  bool defaults = true;                   // the movie gives the track's fragment defaults
  std::uint32_t description = 1;          // the sample description they name
  bool wide_head = false;                 // each movie fragment's size in 64 bits
};

// Segment indexes of `stream` naming `fragments` fragments of `size`
// bytes, at most 65,535 each.
inline std::string segment_indexes(std::uint32_t fragments, std::uint32_t size, std::uint32_t stream = 1) {
  std::string out;
  while (fragments > 0) {
    const std::uint32_t references = std::min<std::uint32_t>(fragments, 65'535);
    std::string sidx(4, '\0');
    for (std::uint64_t v : {stream, 48000u, 0u, 0u}) be(sidx, v, 4);  // stream, time scale, earliest time, first offset
    be(sidx, 0, 2);
    be(sidx, references, 2);
    for (std::uint32_t i = 0; i < references; ++i) {
      be(sidx, size, 4);  // a fragment of so many bytes
      be(sidx, 1024, 4);
      be(sidx, 0x90000000u, 4);  // starting with a random access point
    }
    out += box("sidx", sidx);
    fragments -= references;
  }
  return out;
}

// A fragmented MP4: a movie box whose track holds no samples, then movie
// fragments, each running `samples` frames of `size` bytes.
inline std::string fragmented_mp4(std::uint32_t samples, std::uint32_t size, const Fragments& layout = {}) {
  std::string trex(4, '\0');
  for (std::uint64_t v : {1u, layout.description, 1024u}) be(trex, v, 4);
  be(trex, size, 4);
  be(trex, 0, 4);
  const bool aac = std::string_view(layout.fourcc) == "mp4a";
  std::string out = mp4_movie({{.fourcc = layout.fourcc,
                               .samples = 0,
                               .size = size,
                               .config = aac ? kLc48k : "",
                               .media_time = layout.edits > 0 ? std::optional(layout.media_time) : std::nullopt,
                               .edits = std::max<std::uint32_t>(layout.edits, 1)}},
                             0, box("mvex", layout.defaults ? box("trex", trex) : ""));
  std::string tfhd("\x00\x02\x00\x00", 4);  // the data is counted from the fragment's start
  be(tfhd, layout.track, 4);
  const std::string data = box("mdat", repeated(layout.pattern, static_cast<std::size_t>(samples) * size));
  for (std::uint32_t stream = 1; stream <= layout.indexed_streams; ++stream) {
    out += segment_indexes(layout.indexed, static_cast<std::uint32_t>(out.size()), stream);
  }
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    std::string mfhd(4, '\0');
    be(mfhd, i + 1, 4);
    std::string tfdt(4, '\0');
    be(tfdt, static_cast<std::uint64_t>(i) * samples * 1024, 4);
    // A run of `count` samples: a data offset unless none, then each
    // sample's size or nothing per sample.
    auto run = [&](std::uint32_t count, std::optional<std::uint32_t> data_offset) {
      std::string trun(layout.sizes_each ? "\x00\x00\x02" : "\x00\x00\x00", 3);
      trun.push_back(data_offset ? '\x01' : '\x00');
      be(trun, count, 4);
      if (data_offset) be(trun, *data_offset, 4);
      for (std::uint32_t k = 0; layout.sizes_each && k < count; ++k) be(trun, size, 4);
      return box("trun", trun);
    };
    auto fragment = [&](std::uint32_t data_offset) {
      const std::uint32_t first = layout.split_run ? samples / 2 : layout.declared.value_or(samples);
      std::string runs = run(first, data_offset);
      if (layout.split_run) runs += run(samples - first, std::nullopt);
      std::string moof = box("moof", box("mfhd", mfhd) + box("traf", box("tfhd", tfhd) + box("tfdt", tfdt) + runs));
      if (!layout.wide_head) return moof;
      std::string head;
      be(head, 1, 4);
      head += "moof";
      be(head, moof.size() + 8, 8);
      return head + moof.substr(8);
    };
    std::string moof = fragment(0);
    moof = fragment(static_cast<std::uint32_t>(moof.size() + 8));
    out += moof + (layout.wrapper != nullptr ? box(layout.wrapper, data) : data);
  }
  return out;
}

// Tags as a common encoder writes them: an item list in the movie's user
// data, each item a data box of `type` (1 text, 13 a JPEG picture).
inline std::string tag(const char* name, std::uint32_t type, const std::string& payload) {
  std::string data;
  be(data, type, 4);
  be(data, 0, 4);  // locale
  return box(name, box("data", data + payload));
}

inline std::string user_data(const std::string& items) {
  const std::string hdlr = std::string(8, '\0') + "mdirappl" + std::string(9, '\0');
  return box("udta", box("meta", std::string(4, '\0') + box("hdlr", hdlr) + box("ilst", items)));
}

// A picture whose bytes happen to read as a box of `type`.
inline std::string cover_holding(std::string_view type) {
  std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  be(jpeg, 16, 4);
  jpeg += std::string(type) + std::string(8, '\x01') + "\xFF\xD9";
  return tag("covr", 13, jpeg);
}

// A movie of a sound track and `tracks` - 1 picture tracks (JPEG), all of them
// over one region of `samples` one-byte samples at the start of `media`
// bytes (by default just that region); with `edits`, each track's edit
// list plays all of it that many times.
inline std::string tracks_over_one_region(std::uint32_t tracks, std::uint32_t samples, std::uint32_t edits = 0,
                                          std::optional<std::size_t> media = std::nullopt) {
  std::vector<SoundTrack> all;
  for (std::uint32_t id = 1; id <= tracks; ++id) {
    all.push_back({.fourcc = id == 1 ? "mp4a" : "jpeg",
                   .samples = samples,
                   .size = 1,
                   .config = id == 1 ? kLc48k : "",
                   .media_time = edits > 0 ? std::optional<std::uint32_t>(0) : std::nullopt,
                   .id = id,
                   .edits = std::max<std::uint32_t>(edits, 1),
                   .handler = id == 1 ? "soun" : "vide"});
  }
  return mp4_movie(all, media.value_or(samples));
}

// A box from the movie of a file: the first of `type`, whole.
inline std::string box_of(const std::string& file, std::string_view type) {
  const std::size_t at = file.find(type) - 4;
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<std::uint8_t>(file[at + i]);
  return file.substr(at, size);
}

}  // namespace testing_support::mp4
