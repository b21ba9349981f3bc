#include "audio_upload/reader_view.h"

#include <algorithm>
#include <optional>

namespace audio_upload {
namespace {

// What the view holds stays small whatever the upload: an honest file has
// a track entry and an encoding or two a track, and a WAVE tag chunk or
// none; a reader opens no more than 64 streams. Past these the upload is
// not measured.
constexpr std::size_t kMostTrackEntries = 256;
constexpr std::size_t kMostHidden = 256;
constexpr std::size_t kMostTagChunks = 16;

std::uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// Whether `bytes` open with an ID3v2 header as the reader matches one: the
// magic, a version and revision that are not 0xFF, four size bytes of
// seven bits each.
bool id3v2_header(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3") return false;
  if (byte_at(bytes, 3) == 0xFF || byte_at(bytes, 4) == 0xFF) return false;
  for (std::size_t i = 6; i < 10; ++i) {
    if ((byte_at(bytes, i) & 0x80) != 0) return false;
  }
  return true;
}

// A WAVE chunk's ID3v2 tag, wherever the reader might meet one: the
// chunk's name and size, then the tag's header. Its version byte becomes
// 0xFF, which no tag has.
// False past the most tag chunks a view hides.
bool hide_chunk_tags(std::string_view bytes, std::vector<std::pair<std::size_t, std::uint8_t>>& patches) {
  std::size_t hidden = 0;
  for (std::size_t at = bytes.find("ID3"); at != std::string_view::npos; at = bytes.find("ID3", at + 1)) {
    if (at < 8 || !id3v2_header(bytes.substr(at))) continue;
    const std::string_view name = bytes.substr(at - 8, 4);
    if (name != "id3 " && name != "ID3 ") continue;
    if (++hidden > kMostTagChunks) return false;
    patches.emplace_back(at + 3, 0xFF);
  }
  return true;
}

// An EBML element's header: its ID (one to four bytes, its length marker
// kept) and its size (one to eight bytes), as the Matroska reader reads
// them; none where either is not valid there.
struct Element {
  std::uint32_t id = 0;
  std::size_t header = 0;  // the bytes of the ID and the size
  std::size_t size = 0;    // of the content
};

constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

std::optional<Element> element_at(std::string_view bytes, std::size_t at, std::size_t end) {
  if (at >= end) return std::nullopt;
  const std::uint8_t first = byte_at(bytes, at);
  std::size_t id_bytes = 1;
  while (id_bytes <= 4 && (first & (0x80u >> (id_bytes - 1))) == 0) ++id_bytes;
  if (id_bytes > 4 || end - at < id_bytes + 1) return std::nullopt;
  Element e;
  for (std::size_t i = 0; i < id_bytes; ++i) e.id = e.id << 8 | byte_at(bytes, at + i);
  const std::size_t s = at + id_bytes;
  const std::uint8_t lead = byte_at(bytes, s);
  if (lead == 0) return std::nullopt;
  std::size_t size_bytes = 1;
  while ((lead & (0x80u >> (size_bytes - 1))) == 0) ++size_bytes;
  if (end - s < size_bytes) return std::nullopt;
  std::uint64_t size = lead & (0xFFu >> size_bytes);
  bool all_ones = size == (0xFFu >> size_bytes);
  for (std::size_t i = 1; i < size_bytes; ++i) {
    size = size << 8 | byte_at(bytes, s + i);
    all_ones = all_ones && byte_at(bytes, s + i) == 0xFF;
  }
  // An unknown size is the reader's only for a segment or a cluster; a
  // child past its parent's end is refused by it.
  if (all_ones) size = kUnknownSize;
  e.header = id_bytes + size_bytes;
  if (size == kUnknownSize || size > end - at - e.header) return std::nullopt;
  e.size = static_cast<std::size_t>(size);
  return e;
}

// An unsigned integer element's value, as the reader takes it (up to
// eight bytes); none for a longer one.
std::optional<std::uint64_t> uint_value(std::string_view content) {
  if (content.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : content) v = v << 8 | static_cast<std::uint8_t>(c);
  return v;
}

// The elements walked, by their IDs.
enum : std::uint32_t {
  kTracks = 0x1654AE6B,
  kTrackEntry = 0xAE,
  kTrackType = 0x83,
  kCodecId = 0x86,
  kContentEncodings = 0x6D80,
  kContentEncoding = 0x6240,
  kEncodingScope = 0x5032,
  kEncodingType = 0x5033,
  kCompression = 0x5034,
  kCompressionAlgorithm = 0x4254,
  kCompressionSettings = 0x4255,
};
constexpr std::uint8_t kVoid = 0xEC;

// Walks the Tracks elements of one upload, each by its children's sizes,
// as the reader does until what it cannot read; a step per element header
// met, at most a step per byte in all.
class TracksWalk {
 public:
  TracksWalk(std::string_view bytes, ReaderView& view) : bytes_(bytes), view_(view), steps_left_(bytes.size()) {}

  // The Tracks element at `at`; whether it holds any TrackEntry.
  bool walk_tracks(std::size_t at) {
    const std::optional<Element> tracks = element_at(bytes_, at, bytes_.size());
    if (!tracks || tracks->id != kTracks) return false;
    bool entries = false;
    children(at + tracks->header, at + tracks->header + tracks->size, [&](const Element& e, std::size_t pos) {
      if (e.id != kTrackEntry) return;
      entries = true;
      track_entry(pos + e.header, pos + e.header + e.size);
    });
    return entries;
  }

  // It ran out of steps, or met more than the view holds.
  bool overrun() const { return steps_left_ == 0 || overrun_; }
  bool coded() const { return coded_; }

 private:
  template <typename Visit>
  void children(std::size_t at, std::size_t end, Visit&& visit) {
    while (at < end) {
      if (steps_left_ == 0 || overrun_) return;
      --steps_left_;
      const std::optional<Element> e = element_at(bytes_, at, end);
      if (!e) return;
      visit(*e, at);
      at += e->header + e->size;
    }
  }

  void track_entry(std::size_t at, std::size_t end) {
    TrackCoding coding;
    std::size_t encodings = 0;
    bool readable = true;
    children(at, end, [&](const Element& e, std::size_t pos) {
      const std::string_view content = bytes_.substr(pos + e.header, e.size);
      if (e.id == kTrackType) {
        coding.type = uint_value(content).value_or(0);
      } else if (e.id == kCodecId) {
        coding.codec = content;
      } else if (e.id == kContentEncodings) {
        hide(pos, e);
        children(pos + e.header, pos + e.header + e.size, [&](const Element& c, std::size_t cpos) {
          if (c.id != kContentEncoding) return;
          ++encodings;
          readable = readable && content_encoding(cpos + c.header, cpos + c.header + c.size, coding);
        });
      }
    });
    if (view_.codings.size() == kMostTrackEntries) {
      overrun_ = true;
      return;
    }
    coding.coded = encodings > 0;
    coding.one_compression = encodings == 1 && readable;
    coded_ = coded_ || coding.coded;
    view_.codings.push_back(coding);
  }

  bool content_encoding(std::size_t at, std::size_t end, TrackCoding& coding) {
    bool readable = true;
    std::uint64_t type = 0;
    children(at, end, [&](const Element& e, std::size_t pos) {
      const std::string_view content = bytes_.substr(pos + e.header, e.size);
      if (e.id == kEncodingScope || e.id == kEncodingType) {
        const std::optional<std::uint64_t> v = uint_value(content);
        readable = readable && v.has_value();
        (e.id == kEncodingScope ? coding.scope : type) = v.value_or(0);
      } else if (e.id == kCompression) {
        children(pos + e.header, pos + e.header + e.size, [&](const Element& c, std::size_t cpos) {
          const std::string_view value = bytes_.substr(cpos + c.header, c.size);
          if (c.id == kCompressionAlgorithm) {
            const std::optional<std::uint64_t> v = uint_value(value);
            readable = readable && v.has_value();
            coding.algorithm = v.value_or(0);
          } else if (c.id == kCompressionSettings) {
            coding.settings = value;
          }
        });
      }
    });
    return readable && type == 0;
  }

  // The element at `pos` becomes Void elements of the same bytes: one
  // whose size field is a byte longer than the ID it replaces, or, where
  // that would pass eight bytes, an empty one and then another.
  void hide(std::size_t pos, const Element& e) {
    if (++hidden_ > kMostHidden) {
      overrun_ = true;
      return;
    }
    std::size_t header = e.header;
    auto& patches = view_.patches;
    while (header - 1 > 8) {
      patches.emplace_back(pos, kVoid);
      patches.emplace_back(pos + 1, 0x80);
      pos += 2;
      header -= 2;
    }
    const std::size_t size_bytes = header - 1;
    patches.emplace_back(pos, kVoid);
    for (std::size_t i = 0; i < size_bytes; ++i) {
      std::uint8_t b = static_cast<std::uint8_t>((static_cast<std::uint64_t>(e.size) >> (8 * (size_bytes - 1 - i))) & 0xFF);
      if (i == 0) b |= static_cast<std::uint8_t>(0x80u >> (size_bytes - 1));
      patches.emplace_back(pos + 1 + i, b);
    }
  }

  std::string_view bytes_;
  ReaderView& view_;
  std::size_t steps_left_;
  std::size_t hidden_ = 0;
  bool coded_ = false;
  bool overrun_ = false;
};

}  // namespace

std::size_t id3v2_tag_length(std::string_view bytes) {
  if (!id3v2_header(bytes)) return 0;
  std::size_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) size = size << 7 | byte_at(bytes, i);
  return 10 + size + ((byte_at(bytes, 5) & 0x10) != 0 ? 10 : 0);
}

ReaderView reader_view(std::string_view upload) {
  ReaderView view;
  // The tags the reader reads one after another at the front.
  // A tag said to pass the end takes the rest, as the reader reads it.
  std::size_t start = 0;
  for (std::size_t tag = id3v2_tag_length(upload); tag != 0; tag = id3v2_tag_length(upload.substr(start))) {
    start += std::min(tag, upload.size() - start);
  }
  view.bytes = upload.substr(start);
  // The reader opens a WAVE file, or a Matroska one, only where its magic
  // opens the bytes: the others are shown as they are, and their packets
  // hold no byte the view replaced.
  const std::string_view magic = view.bytes.substr(0, 4);
  const bool wave = magic == "RIFF" || magic == "RIFX" || magic == "RF64" || magic == "BW64";
  const bool tags_hidden = !wave || hide_chunk_tags(view.bytes, view.patches);

  TracksWalk walk(view.bytes, view);
  const std::string_view id("\x16\x54\xAE\x6B", 4);
  std::size_t with_entries = 0;
  const bool matroska = magic == std::string_view("\x1A\x45\xDF\xA3", 4);
  for (std::size_t at = matroska ? view.bytes.find(id) : std::string_view::npos; at != std::string_view::npos;
       at = view.bytes.find(id, at + 1)) {
    if (walk.walk_tracks(at)) ++with_entries;
    if (walk.overrun()) break;
  }
  // Which entries the reader took is known only where one Tracks element
  // holds any.
  view.refused = !tags_hidden || walk.overrun() || (walk.coded() && with_entries != 1);
  if (!walk.coded()) view.codings.clear();
  std::sort(view.patches.begin(), view.patches.end());
  return view;
}

}  // namespace audio_upload
