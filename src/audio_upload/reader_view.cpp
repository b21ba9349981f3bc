#include "audio_upload/reader_view.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace audio_upload {
namespace {

using Patches = std::vector<std::pair<std::size_t, std::uint8_t>>;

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
bool hide_chunk_tags(std::string_view bytes, Patches& patches) {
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

// The bytes the reader is shown: the view's, with the bytes it replaced
// where it has replaced any.
class Shown {
 public:
  Shown(std::string_view bytes, const Patches* patches) : bytes_(bytes), patches_(patches) {}

  std::size_t size() const { return bytes_.size(); }
  std::uint8_t operator[](std::size_t i) const {
    if (patches_ != nullptr) {
      auto p = std::lower_bound(patches_->begin(), patches_->end(), std::pair<std::size_t, std::uint8_t>(i, 0));
      if (p != patches_->end() && p->first == i) return p->second;
    }
    return byte_at(bytes_, i);
  }
  // A piece of the upload's own bytes; whether the reader is shown other
  // bytes anywhere in it.
  std::string_view substr(std::size_t at, std::size_t n) const { return bytes_.substr(at, n); }
  bool replaced(std::size_t at, std::size_t n) const {
    if (patches_ == nullptr) return false;
    auto p = std::lower_bound(patches_->begin(), patches_->end(), std::pair<std::size_t, std::uint8_t>(at, 0));
    return p != patches_->end() && p->first < at + n;
  }

 private:
  std::string_view bytes_;
  const Patches* patches_;
};

std::optional<Element> element_at(const Shown& bytes, std::size_t at, std::size_t end) {
  if (at >= end) return std::nullopt;
  const std::uint8_t first = bytes[at];
  std::size_t id_bytes = 1;
  while (id_bytes <= 4 && (first & (0x80u >> (id_bytes - 1))) == 0) ++id_bytes;
  if (id_bytes > 4 || end - at < id_bytes + 1) return std::nullopt;
  Element e;
  for (std::size_t i = 0; i < id_bytes; ++i) e.id = e.id << 8 | bytes[at + i];
  const std::size_t s = at + id_bytes;
  const std::uint8_t lead = bytes[s];
  if (lead == 0) return std::nullopt;
  std::size_t size_bytes = 1;
  while ((lead & (0x80u >> (size_bytes - 1))) == 0) ++size_bytes;
  if (end - s < size_bytes) return std::nullopt;
  std::uint64_t size = lead & (0xFFu >> size_bytes);
  bool all_ones = size == (0xFFu >> size_bytes);
  for (std::size_t i = 1; i < size_bytes; ++i) {
    size = size << 8 | bytes[s + i];
    all_ones = all_ones && bytes[s + i] == 0xFF;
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
// met, at most a step per byte in all. The first walk reads the upload's
// bytes, records its track entries and hides their ContentEncodings into
// `hidden`; a second reads them as the reader is shown them (`hidden` is
// then null), and must find the same entries and nothing left to hide.
class TracksWalk {
 public:
  TracksWalk(const Shown& bytes, std::vector<TrackCoding>& entries, Patches* hidden)
      : bytes_(bytes), entries_(entries), hidden_patches_(hidden), steps_left_(bytes.size()) {}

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

  // It ran out of steps, met more than the view holds, or (reading the
  // bytes as shown) a track's type or codec the view replaced bytes of.
  bool overrun() const { return steps_left_ == 0 || overrun_; }
  bool coded() const { return coded_; }

 private:
  // Whether the children were walked to the parent's end.
  template <typename Visit>
  bool children(std::size_t at, std::size_t end, Visit&& visit) {
    while (at < end) {
      if (steps_left_ == 0 || overrun_) return false;
      --steps_left_;
      const std::optional<Element> e = element_at(bytes_, at, end);
      if (!e) return false;
      visit(*e, at);
      at += e->header + e->size;
    }
    return true;
  }

  void track_entry(std::size_t at, std::size_t end) {
    TrackCoding coding;
    std::size_t encodings = 0;
    bool readable = true;
    coding.whole = children(at, end, [&](const Element& e, std::size_t pos) {
      const std::string_view content = bytes_.substr(pos + e.header, e.size);
      if ((e.id == kTrackType || e.id == kCodecId) && bytes_.replaced(pos + e.header, e.size)) overrun_ = true;
      if (e.id == kTrackType) {
        coding.type = uint_value(content).value_or(0);
      } else if (e.id == kCodecId) {
        coding.codec = content;
      } else if (e.id == kContentEncodings) {
        if (hidden_patches_ == nullptr) {
          coded_ = true;
          return;
        }
        hide(pos, e);
        children(pos + e.header, pos + e.header + e.size, [&](const Element& c, std::size_t cpos) {
          if (c.id != kContentEncoding) return;
          ++encodings;
          readable = readable && content_encoding(cpos + c.header, cpos + c.header + c.size, coding);
        });
      }
    });
    if (entries_.size() == kMostTrackEntries) {
      overrun_ = true;
      return;
    }
    coding.coded = encodings > 0;
    coding.one_compression = encodings == 1 && readable;
    coded_ = coded_ || coding.coded;
    entries_.push_back(coding);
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
    Patches& patches = *hidden_patches_;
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

  const Shown& bytes_;
  std::vector<TrackCoding>& entries_;
  Patches* hidden_patches_;
  std::size_t steps_left_;
  std::size_t hidden_ = 0;
  bool coded_ = false;
  bool overrun_ = false;
};

constexpr std::string_view kTracksId("\x16\x54\xAE\x6B", 4);

// Walks the Tracks elements at `starts`; where they hold entries, and
// whether the walk overran.
std::vector<std::size_t> walk_all(TracksWalk& walk, const std::vector<std::size_t>& starts) {
  std::vector<std::size_t> with_entries;
  for (std::size_t at : starts) {
    if (walk.walk_tracks(at)) with_entries.push_back(at);
    if (walk.overrun()) break;
  }
  return with_entries;
}

void hide_encodings(ReaderView& view) {
  std::vector<std::size_t> starts;
  for (std::size_t at = view.bytes.find(kTracksId); at != std::string_view::npos;
       at = view.bytes.find(kTracksId, at + 1)) {
    if (starts.size() == kMostHidden) {
      view.refused = true;  // more Tracks elements than encodings hidden
      return;
    }
    starts.push_back(at);
  }
  const Shown upload(view.bytes, nullptr);
  Patches hidden;
  std::vector<TrackCoding> entries;
  TracksWalk walk(upload, entries, &hidden);
  const std::vector<std::size_t> with_entries = walk_all(walk, starts);
  if (!walk.coded()) {
    view.refused = view.refused || walk.overrun();
    return;
  }
  // The reader reads the bytes as shown: every Tracks element there (those
  // the hiding made too) holds the same entries, where one holds any, and
  // no encoding is left. Which entries the reader took is known only then.
  std::sort(hidden.begin(), hidden.end());
  const Shown shown(view.bytes, &hidden);
  for (const auto& [at, byte] : hidden) {
    for (std::size_t from = at >= 3 ? at - 3 : 0; from <= at && from + 4 <= shown.size(); ++from) {
      bool tracks = true;
      for (std::size_t i = 0; i < 4; ++i) tracks = tracks && shown[from + i] == static_cast<std::uint8_t>(kTracksId[i]);
      if (tracks) starts.push_back(from);
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<TrackCoding> seen;
  TracksWalk check(shown, seen, nullptr);
  const std::vector<std::size_t> seen_with_entries = walk_all(check, starts);
  const auto types = [](const std::vector<TrackCoding>& all) {
    std::vector<std::tuple<std::uint64_t, std::string_view, bool>> out;
    for (const TrackCoding& c : all) out.emplace_back(c.type, c.codec, c.whole);
    return out;
  };
  view.refused = view.refused || walk.overrun() || check.overrun() || check.coded() || with_entries.size() != 1 ||
                 seen_with_entries != with_entries || types(seen) != types(entries);
  view.patches.insert(view.patches.end(), hidden.begin(), hidden.end());
  view.codings = std::move(entries);
}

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

  view.refused = !tags_hidden;
  if (magic == std::string_view("\x1A\x45\xDF\xA3", 4)) hide_encodings(view);
  std::sort(view.patches.begin(), view.patches.end());
  return view;
}

}  // namespace audio_upload
