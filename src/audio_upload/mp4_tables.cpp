#include "audio_upload/mp4_tables.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

namespace audio_upload {
namespace {

using u128 = unsigned __int128;

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

struct Box {
  std::string_view type;
  std::string_view body;
};

// How a run of boxes ends where a box claims more than its parent holds.
enum class Overrun : std::uint8_t {
  fault,  // inside the movie: no writer does it
  clip,   // the last box of a file cut short ends with the file; and the
          // reader clips a codec's extension boxes the same way
};

// The boxes of `within`, one after another. Fewer than eight bytes left
// over end the run, as they end it for the reader (a QuickTime user-data
// list closes with four zero bytes).
class Boxes {
 public:
  Boxes(std::string_view within, Overrun overrun) : within_(within), overrun_(overrun) {}

  // The next box; none at the end, or on a fault (`fault()` tells).
  std::optional<Box> next() {
    const std::size_t left = within_.size() - at_;
    if (left < 8) return std::nullopt;
    std::uint64_t size = big_endian(within_, at_, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (left < 16) return failed();
      size = big_endian(within_, at_ + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = left;  // to the end
    }
    if (size < header) return failed();
    if (size > left) {
      if (overrun_ == Overrun::fault) return failed();
      size = left;
    }
    Box box{within_.substr(at_ + 4, 4), within_.substr(at_ + header, size - header)};
    at_ += size;
    return box;
  }

  bool fault() const { return fault_; }

 private:
  std::nullopt_t failed() {
    fault_ = true;
    at_ = within_.size();
    return std::nullopt;
  }

  std::string_view within_;
  Overrun overrun_;
  std::size_t at_ = 0;
  bool fault_ = false;
};

// The parent of the top-level boxes, and of the boxes that extend a sample
// entry (a codec's configuration).
constexpr std::string_view kRoot = "";
constexpr std::string_view kEntry = "(entry)";

// The boxes the container reader builds tracks, indexes, fragments or the
// movie itself from, each with the parents an honest file puts it in. The
// reader acts on them wherever it meets them, so one anywhere else is
// refused. Every other box may stand anywhere: the reader skips it, or
// reads it as a tag or a codec's configuration.
struct Place {
  std::string_view type;
  std::initializer_list<std::string_view> parents;
};

const Place kPlaces[] = {
    {"ftyp", {kRoot}},
    {"moov", {kRoot}},
    {"mdat", {kRoot}},
    {"moof", {kRoot}},
    {"sidx", {kRoot}},
    {"mvhd", {"moov"}},
    {"trak", {"moov"}},
    {"mvex", {"moov"}},
    {"trex", {"mvex"}},
    {"udta", {kRoot, "moov", "trak"}},
    {"meta", {kRoot, "moov", "trak", "udta"}},
    {"ilst", {"meta"}},
    {"----", {"ilst"}},
    {"chpl", {"udta"}},
    {"tkhd", {"trak"}},
    {"tref", {"trak"}},
    {"chap", {"tref"}},
    {"edts", {"trak"}},
    {"elst", {"edts"}},
    {"mdia", {"trak"}},
    {"mdhd", {"mdia"}},
    {"hdlr", {"mdia", "minf", "meta"}},
    {"minf", {"mdia"}},
    {"dinf", {"minf", "meta"}},
    {"dref", {"dinf"}},
    {"stbl", {"minf"}},
    {"stsd", {"stbl"}},
    {"stts", {"stbl"}},
    {"stsz", {"stbl"}},
    {"stz2", {"stbl"}},
    {"stsc", {"stbl"}},
    {"stco", {"stbl"}},
    {"co64", {"stbl"}},
    {"stss", {"stbl"}},
    {"stps", {"stbl"}},
    {"ctts", {"stbl"}},
    {"sdtp", {"stbl", "traf"}},
    {"sgpd", {"stbl", "traf"}},
    {"sbgp", {"stbl", "traf"}},
    {"senc", {"stbl", "traf"}},
    {"saiz", {"stbl", "traf"}},
    {"saio", {"stbl", "traf"}},
    {"traf", {"moof"}},
    {"tfhd", {"traf"}},
    {"tfdt", {"traf"}},
    {"trun", {"traf"}},
    {"pssh", {"moov", "moof"}},
    {"wave", {kEntry}},
    {"esds", {kEntry, "wave"}},
    {"sinf", {kEntry}},
    {"frma", {"wave", "sinf"}},
    {"schm", {"sinf"}},
    {"schi", {"sinf"}},
    {"tenc", {"schi"}},
    // In no sound file: a compressed movie or a movie hidden in a header
    // box would keep its tables from this walk; the rest describe images.
    // (A movie left in a free box, as an editor leaves the old one when it
    // saves, the reader takes only when the file has no other: no movie is
    // then read here, and the file is not measured.)
    {"cmov", {}},
    {"hoov", {}},
    {"iloc", {}},
    {"iinf", {}},
    {"iref", {}},
    {"iprp", {}},
    {"idat", {}},
    {"pitm", {}},
};

bool placed_well(std::string_view type, std::string_view parent) {
  for (const Place& place : kPlaces) {
    if (place.type != type) continue;
    return std::find(place.parents.begin(), place.parents.end(), parent) != place.parents.end();
  }
  return true;
}

// The boxes whose bodies the reader reads as boxes in turn, from their
// first byte. (`meta` and `stsd` have heads of their own, below.)
constexpr std::array<std::string_view, 16> kContainers = {"moov", "trak", "mdia", "minf", "dinf", "stbl",
                                                          "edts", "udta", "mvex", "moof", "traf", "tref",
                                                          "sinf", "schi", "ilst", "wave"};

// The deepest an honest box stands (a codec's configuration inside its
// sample entry's `wave`), with room; the reader gives up a little deeper.
constexpr std::size_t kMaxDepth = 12;

// The tables that say how many samples a track has, how large each is and
// where each chunk of them lies, in the order `Track` keeps them.
constexpr std::array<std::string_view, 6> kTableTypes = {"stts", "stsz", "stz2", "stsc", "stco", "co64"};

struct Track {
  std::uint32_t id = 0;
  unsigned headers = 0;
  std::array<unsigned, kTableTypes.size()> seen{};
  std::array<std::string_view, kTableTypes.size()> body{};
  std::string_view ctts;
  std::uint64_t edits = 0;
  std::uint64_t table_samples = 0;     // once its tables are held
  std::uint64_t fragment_samples = 0;  // summed over its fragments
};

// A track fragment as far as it has been read.
struct Fragment {
  std::optional<std::size_t> track;  // index into `Walk::tracks`, once its header is read
  std::uint64_t default_size = 0;
  bool has_default_size = false;
};

struct Walk {
  std::size_t file_size = 0;
  bool broken = false;
  bool movie = false;
  bool extends = false;  // the movie says it is followed by fragments
  std::vector<Track> tracks;
  u128 fragment_samples = 0;
  std::uint64_t fragments = 0;
  std::uint64_t indexed_fragments = 0;  // the media references of the segment indexes
};

// The samples the time-to-sample entries count; none when the entries
// overrun the box.
std::optional<std::uint64_t> timed_samples(std::string_view stts) {
  if (stts.empty()) return 0;
  if (stts.size() < 8) return std::nullopt;
  const std::uint64_t entries = big_endian(stts, 4, 4);
  if (entries > (stts.size() - 8) / 8) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < entries; ++i) total += big_endian(stts, 8 + 8 * i, 4);
  return total;
}

// The sample-size table: one size for every sample, or a size each, packed
// in 4, 8, 16 or 32 bits.
class Sizes {
 public:
  // False when the table overruns its box or names no field width.
  bool read(std::string_view type, std::string_view body) {
    if (body.empty()) return true;
    if (body.size() < 12) return false;
    count_ = big_endian(body, 8, 4);
    if (type == "stsz") {
      each_ = big_endian(body, 4, 4);
      if (each_ != 0) return true;
    } else {
      field_ = big_endian(body, 7, 1);
      if (field_ != 4 && field_ != 8 && field_ != 16) return false;
    }
    entries_ = body.substr(12);
    return count_ <= entries_.size() * 8 / field_;
  }

  std::uint64_t count() const { return count_; }

  std::uint64_t size(std::uint64_t i) const {
    if (each_ != 0) return each_;
    const std::uint64_t bit = i * field_;
    const std::uint64_t v = big_endian(entries_, bit / 8, (field_ + 7) / 8);
    if (field_ != 4) return v;
    return bit % 8 == 0 ? v >> 4 : v & 0x0F;
  }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t each_ = 0;
  std::uint64_t field_ = 32;
  std::string_view entries_;
};

// Whether every sample lies in a chunk that the file holds whole: the
// sample-to-chunk runs take the samples in order, each chunk at its offset.
// The caller has held the count to the file's size, so this is linear.
bool samples_in_file(const Sizes& sizes, std::string_view stsc, std::string_view offsets, bool wide,
                     std::size_t file_size) {
  if (sizes.count() == 0) return true;
  if (stsc.size() < 8 || offsets.size() < 8) return false;
  const std::uint64_t runs = big_endian(stsc, 4, 4);
  const std::uint64_t width = wide ? 8 : 4;
  const std::uint64_t chunks = big_endian(offsets, 4, 4);
  if (runs > (stsc.size() - 8) / 12 || chunks > (offsets.size() - 8) / width) return false;
  std::uint64_t sample = 0;
  std::uint64_t chunk = 0;  // from 0 here, from 1 in the table
  for (std::uint64_t r = 0; r < runs && sample < sizes.count(); ++r) {
    const std::uint64_t first = big_endian(stsc, 8 + 12 * r, 4);
    const std::uint64_t per_chunk = big_endian(stsc, 12 + 12 * r, 4);
    const std::uint64_t end = r + 1 < runs ? big_endian(stsc, 20 + 12 * r, 4) - 1 : chunks;
    if (first != chunk + 1 || end < chunk || end > chunks) return false;
    for (; chunk < end && sample < sizes.count(); ++chunk) {
      u128 last = big_endian(offsets, 8 + width * chunk, width);
      for (std::uint64_t k = 0; k < per_chunk && sample < sizes.count(); ++k) last += sizes.size(sample++);
      if (last > file_size) return false;
    }
  }
  return sample == sizes.count();
}

// The samples a composition-offset table covers; none when its entries
// overrun the box. The reader expands it to one entry a sample.
std::optional<u128> offset_samples(std::string_view ctts) {
  if (ctts.empty()) return 0;
  if (ctts.size() < 8) return std::nullopt;
  const std::uint64_t entries = big_endian(ctts, 4, 4);
  if (entries > (ctts.size() - 8) / 8) return std::nullopt;
  u128 total = 0;
  for (std::uint64_t i = 0; i < entries; ++i) total += big_endian(ctts, 8 + 8 * i, 4);
  return total;
}

// Each table at most once; the time table counts the samples the size
// table does, no more than the file has bytes, and every one of them is in
// the file. Sets the track's sample count.
bool track_holds(Track& t, std::size_t file_size) {
  if (t.headers > 1) return false;
  for (unsigned seen : t.seen) {
    if (seen > 1) return false;
  }
  // One size table and one offset table, of either form.
  if (t.seen[1] + t.seen[2] > 1 || t.seen[4] + t.seen[5] > 1) return false;
  const bool compact = t.seen[2] != 0;
  const bool wide = t.seen[5] != 0;
  Sizes sizes;
  if (!sizes.read(compact ? "stz2" : "stsz", t.body[compact ? 2 : 1])) return false;
  // Each sample takes at least one byte of its own.
  if (sizes.count() > file_size) return false;
  const std::optional<std::uint64_t> timed = timed_samples(t.body[0]);
  const std::optional<u128> offset = offset_samples(t.ctts);
  if (timed != sizes.count() || !offset || *offset > sizes.count()) return false;
  if (!samples_in_file(sizes, t.body[3], t.body[wide ? 5 : 4], wide, file_size)) return false;
  t.table_samples = sizes.count();
  return true;
}

void walk_boxes(std::string_view within, std::string_view parent, std::size_t depth, Overrun overrun,
                Track* track, Fragment* fragment, Walk& walk);

// A metadata box: the reader looks for its handler four bytes at a time
// and reads its boxes from the one before it (an ISO box opens with a
// version, a QuickTime one does not); without a handler it is skipped.
void walk_meta(std::string_view body, std::size_t depth, Track* track, Walk& walk) {
  for (std::size_t at = 0; body.size() - at > 8; at += 4) {
    if (body.substr(at, 4) != "hdlr") continue;
    if (at == 0) {
      walk.broken = true;
      return;
    }
    walk_boxes(body.substr(at - 4), "meta", depth + 1, Overrun::fault, track, nullptr, walk);
    return;
  }
}

// Where, in a sample entry, the reader may take the codec's extension
// boxes to begin: past the common head, or past the head of a sound entry
// of version 0, 1 or 2, of a timecode entry, or of a picture entry. Which
// one it takes depends on tables of codec names; every one is walked.
constexpr std::array<std::size_t, 6> kExtensionStarts = {8, 26, 28, 44, 64, 78};

// The sample descriptions: exactly as many entries as the table says, each
// inside it.
void walk_descriptions(std::string_view body, std::size_t depth, Track* track, Walk& walk) {
  if (body.size() < 8) {
    walk.broken = true;
    return;
  }
  const std::uint64_t declared = big_endian(body, 4, 4);
  std::uint64_t entries = 0;
  Boxes boxes(body.substr(8), Overrun::fault);
  while (auto entry = boxes.next()) {
    ++entries;
    for (std::size_t start : kExtensionStarts) {
      if (entry->body.size() <= start + 8) continue;
      walk_boxes(entry->body.substr(start), kEntry, depth + 1, Overrun::clip, track, nullptr, walk);
    }
  }
  walk.broken |= boxes.fault() || entries != declared;
}

// A track fragment's header: its track, which the movie must hold, and the
// size its samples take unless each says its own.
void read_fragment_header(std::string_view body, Fragment& fragment, Walk& walk) {
  if (body.size() < 8 || fragment.track) {
    walk.broken = true;
    return;
  }
  const std::uint64_t flags = big_endian(body, 1, 3);
  const std::uint64_t id = big_endian(body, 4, 4);
  for (std::size_t i = 0; i < walk.tracks.size(); ++i) {
    if (walk.tracks[i].id == id) fragment.track = i;
  }
  if (!fragment.track) {
    walk.broken = true;
    return;
  }
  std::size_t at = 8;
  for (const auto& [flag, width] : {std::pair{0x01u, 8u}, std::pair{0x02u, 4u}, std::pair{0x08u, 4u}}) {
    if ((flags & flag) != 0) at += width;
  }
  if ((flags & 0x10u) != 0) {
    if (body.size() < at + 4) {
      walk.broken = true;
      return;
    }
    fragment.default_size = big_endian(body, at, 4);
    fragment.has_default_size = true;
  }
}

// A run of samples in a fragment, after its fragment's header: its
// per-sample fields inside the box, its sizes inside the file, its samples
// counted to its track and to the sum.
void read_run(std::string_view body, const Fragment& fragment, Walk& walk) {
  if (body.size() < 8 || !fragment.track) {
    walk.broken = true;
    return;
  }
  const std::uint64_t flags = big_endian(body, 1, 3);
  const std::uint64_t count = big_endian(body, 4, 4);
  std::size_t at = 8;
  if ((flags & 0x001u) != 0) at += 4;  // data offset
  if ((flags & 0x004u) != 0) at += 4;  // first sample's flags
  std::size_t each = 0;
  for (unsigned flag : {0x100u, 0x200u, 0x400u, 0x800u}) {
    if ((flags & flag) != 0) each += 4;
  }
  if (at > body.size() || (each != 0 && count > (body.size() - at) / each) || count > walk.file_size) {
    walk.broken = true;
    return;
  }
  u128 bytes = 0;
  if ((flags & 0x200u) != 0) {
    const std::size_t size_at = at + ((flags & 0x100u) != 0 ? 4 : 0);
    for (std::uint64_t i = 0; i < count; ++i) bytes += big_endian(body, size_at + i * each, 4);
  } else if (fragment.has_default_size) {
    bytes = u128(fragment.default_size) * count;
  }
  if (bytes > walk.file_size) {
    walk.broken = true;
    return;
  }
  walk.tracks[*fragment.track].fragment_samples += count;
  walk.fragment_samples += count;
}

// A segment index: the reader sets an entry aside for every fragment it
// names, and looks through those entries again for each fragment it
// reads, so that it may name no more fragments than the file holds
// (counted at the end). An index of indexes names none itself.
void read_segment_index(std::string_view body, Walk& walk) {
  // Version, flags, reference id and time scale; the earliest time and
  // the first offset, of 32 or 64 bits; two reserved bytes, the count.
  const std::size_t head = 12 + (!body.empty() && body[0] != 0 ? 16 : 8) + 4;
  if (body.size() < head) {
    walk.broken = true;
    return;
  }
  const std::uint64_t references = big_endian(body, head - 2, 2);
  if (references > (body.size() - head) / 12) {
    walk.broken = true;
    return;
  }
  for (std::uint64_t i = 0; i < references; ++i) {
    walk.indexed_fragments += (static_cast<std::uint8_t>(body[head + 12 * i]) & 0x80) == 0 ? 1 : 0;
  }
}

void walk_track(std::string_view body, std::size_t depth, Walk& walk) {
  if (walk.tracks.size() >= kMaxMp4Tracks) {
    walk.broken = true;
    return;
  }
  walk.tracks.emplace_back();
  Track track;
  walk_boxes(body, "trak", depth + 1, Overrun::fault, &track, nullptr, walk);
  for (std::size_t i = 0; i + 1 < walk.tracks.size(); ++i) walk.broken |= walk.tracks[i].id == track.id;
  walk.broken |= !track_holds(track, walk.file_size);
  walk.tracks.back() = track;
}

// One box, where it stands: refused when it may not stand there, else read
// or walked into as the reader would.
void walk_box(const Box& box, std::string_view parent, std::size_t depth, Track* track, Fragment* fragment,
              Walk& walk) {
  if (!placed_well(box.type, parent)) {
    walk.broken = true;
    return;
  }
  if (box.type == "moov") {
    walk.broken |= walk.movie;
    walk.movie = true;
    walk_boxes(box.body, "moov", depth + 1, Overrun::fault, nullptr, nullptr, walk);
  } else if (box.type == "trak") {
    walk_track(box.body, depth, walk);
  } else if (box.type == "mvex") {
    walk.extends = true;
    walk_boxes(box.body, "mvex", depth + 1, Overrun::fault, nullptr, nullptr, walk);
  } else if (box.type == "moof") {
    // Fragments follow the movie that announced them.
    walk.broken |= !walk.movie || !walk.extends;
    ++walk.fragments;
    walk_boxes(box.body, "moof", depth + 1, Overrun::fault, nullptr, nullptr, walk);
  } else if (box.type == "traf") {
    Fragment own;
    walk_boxes(box.body, "traf", depth + 1, Overrun::fault, nullptr, &own, walk);
    walk.broken |= !own.track;
  } else if (box.type == "sidx") {
    read_segment_index(box.body, walk);
  } else if (box.type == "tfhd") {
    read_fragment_header(box.body, *fragment, walk);
  } else if (box.type == "trun") {
    read_run(box.body, *fragment, walk);
  } else if (box.type == "tkhd") {
    ++track->headers;
    const bool wide = !box.body.empty() && box.body[0] == 1;
    if (box.body.size() < (wide ? 24u : 16u)) {
      walk.broken = true;
      return;
    }
    track->id = static_cast<std::uint32_t>(big_endian(box.body, wide ? 20 : 12, 4));
  } else if (box.type == "elst") {
    const std::uint64_t each = !box.body.empty() && box.body[0] == 1 ? 20 : 12;
    if (box.body.size() < 8 || big_endian(box.body, 4, 4) > (box.body.size() - 8) / each) {
      walk.broken = true;
      return;
    }
    track->edits += big_endian(box.body, 4, 4);
  } else if (box.type == "ctts") {
    walk.broken |= !track->ctts.empty();
    track->ctts = box.body;
  } else if (box.type == "stsd") {
    walk_descriptions(box.body, depth, track, walk);
  } else if (box.type == "meta") {
    walk_meta(box.body, depth, track, walk);
  } else if (std::find(kContainers.begin(), kContainers.end(), box.type) != kContainers.end()) {
    walk_boxes(box.body, box.type, depth + 1, parent == kEntry ? Overrun::clip : Overrun::fault, track, fragment,
               walk);
  } else {
    for (std::size_t i = 0; i < kTableTypes.size(); ++i) {
      if (box.type != kTableTypes[i]) continue;
      ++track->seen[i];
      track->body[i] = box.body;
    }
  }
}

void walk_boxes(std::string_view within, std::string_view parent, std::size_t depth, Overrun overrun,
                Track* track, Fragment* fragment, Walk& walk) {
  if (depth > kMaxDepth) {
    walk.broken = true;
    return;
  }
  Boxes boxes(within, overrun);
  while (!walk.broken) {
    const std::optional<Box> box = boxes.next();
    if (!box) break;
    walk_box(*box, parent, depth, track, fragment, walk);
  }
  // Where the reader clips, a box too short to be one ends the run for it
  // too.
  walk.broken |= boxes.fault() && overrun == Overrun::fault;
}

}  // namespace

std::uint64_t Mp4Check::samples_of(std::uint32_t id) const {
  for (const auto& [track, count] : samples) {
    if (track == id) return count;
  }
  return 0;
}

Mp4Check check_mp4_tables(std::string_view bytes) {
  Walk walk;
  walk.file_size = bytes.size();
  // A fault among the top-level boxes ends them, for the reader too.
  walk_boxes(bytes, kRoot, 0, Overrun::clip, nullptr, nullptr, walk);
  Mp4Check check;
  if (!walk.movie) {
    // Without a movie the reader finds no track, whatever else stands.
    check.tables = Mp4Tables::none;
    return check;
  }
  // The reader indexes every sample of a track once for each edit that
  // plays it, and every sample of every fragment; each takes a byte of its
  // own, so that all of them together are held to the file.
  u128 indexed = walk.fragment_samples;
  for (const Track& track : walk.tracks) {
    indexed += u128(track.table_samples) * std::max<std::uint64_t>(1, track.edits);
  }
  if (walk.broken || indexed > bytes.size() || walk.indexed_fragments > walk.fragments) {
    check.tables = Mp4Tables::broken;
    return check;
  }
  check.tables = Mp4Tables::consistent;
  for (const Track& track : walk.tracks) {
    check.samples.emplace_back(track.id, track.table_samples + track.fragment_samples);
  }
  return check;
}

}  // namespace audio_upload
