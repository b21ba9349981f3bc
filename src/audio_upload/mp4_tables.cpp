#include "audio_upload/mp4_tables.h"

#include <array>
#include <optional>

namespace audio_upload {
namespace {

using u128 = unsigned __int128;

// The tables that say how many samples a track has, how large each is and
// where each chunk of them lies.
constexpr std::array<std::string_view, 6> kTableTypes = {"stts", "stsz", "stz2", "stsc", "stco", "co64"};

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

struct Box {
  std::string_view type;
  std::string_view body;
};

// The boxes of `within`, one after another. A box that runs past `within`
// is a fault, except at the top level (`clip`), where the last box of a
// file cut short ends with the file.
class Boxes {
 public:
  Boxes(std::string_view within, bool clip) : within_(within), clip_(clip) {}

  // The next box; none at the end, or on a fault (`fault()` tells).
  std::optional<Box> next() {
    const std::size_t left = within_.size() - at_;
    if (left == 0) return std::nullopt;
    if (left < 8) return failed();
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
      if (!clip_) return failed();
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
    return std::nullopt;
  }

  std::string_view within_;
  bool clip_;
  std::size_t at_ = 0;
  bool fault_ = false;
};

// A track's tables, each as it stands in the file, looked at once the
// track has been walked.
struct Track {
  std::array<unsigned, kTableTypes.size()> seen{};
  std::array<std::string_view, kTableTypes.size()> body{};
};

struct Walk {
  std::size_t file_size = 0;
  bool broken = false;
  bool movie = false;
  std::array<std::size_t, kTableTypes.size()> tables_read{};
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

// Each table at most once; the time table counts the samples the size
// table does, and every one of them is in the file.
bool track_holds(const Track& t, std::size_t file_size) {
  for (unsigned seen : t.seen) {
    if (seen > 1) return false;
  }
  // One size table and one offset table, of either form.
  if (t.seen[1] + t.seen[2] > 1 || t.seen[4] + t.seen[5] > 1) return false;
  const bool compact = t.seen[2] != 0;
  const bool wide = t.seen[5] != 0;
  Sizes sizes;
  if (!sizes.read(compact ? "stz2" : "stsz", t.body[compact ? 2 : 1])) return false;
  const std::optional<std::uint64_t> timed = timed_samples(t.body[0]);
  return timed == sizes.count() && samples_in_file(sizes, t.body[3], t.body[wide ? 5 : 4], wide, file_size);
}

// The containers from a track down to its sample table, one level each;
// tables found anywhere else are left unread (and so refuse the file).
constexpr std::array<std::string_view, 3> kTrackPath = {"mdia", "minf", "stbl"};

void walk_track(std::string_view body, std::size_t depth, Track& track, Walk& walk) {
  Boxes boxes(body, false);
  while (auto box = boxes.next()) {
    if (depth < kTrackPath.size()) {
      if (box->type == kTrackPath[depth]) walk_track(box->body, depth + 1, track, walk);
    } else {
      for (std::size_t i = 0; i < kTableTypes.size(); ++i) {
        if (box->type != kTableTypes[i]) continue;
        ++track.seen[i];
        track.body[i] = box->body;
        ++walk.tables_read[i];
      }
    }
  }
  walk.broken |= boxes.fault();
}

// How often each table's name occurs anywhere in `bytes`.
std::array<std::size_t, kTableTypes.size()> table_names_in(std::string_view bytes) {
  std::array<std::size_t, kTableTypes.size()> found{};
  for (std::size_t i = 0; i < kTableTypes.size(); ++i) {
    for (std::size_t at = bytes.find(kTableTypes[i]); at != std::string_view::npos;
         at = bytes.find(kTableTypes[i], at + 1)) {
      ++found[i];
    }
  }
  return found;
}

void walk_movie(std::string_view body, Walk& walk) {
  walk.movie = true;
  Boxes boxes(body, false);
  while (auto box = boxes.next()) {
    // A compressed movie box would hide its tables from this walk.
    if (box->type == "cmov") walk.broken = true;
    if (box->type != "trak") continue;
    Track track;
    walk_track(box->body, 0, track, walk);
    walk.broken |= !track_holds(track, walk.file_size);
  }
  walk.broken |= boxes.fault();
}

}  // namespace

Mp4Tables check_mp4_tables(std::string_view bytes) {
  Walk walk;
  walk.file_size = bytes.size();
  // A fault among the top-level boxes ends them, for the reader too.
  Boxes top(bytes, true);
  while (auto box = top.next()) {
    if (box->type == "moov") walk_movie(box->body, walk);
  }
  if (!walk.movie) return Mp4Tables::none;
  // Every table name in the boxes the container reader parses must be one
  // read above: the reader applies such a table wherever it finds it (in a
  // sample description, a user-data box, a fragment), the walk only on the
  // track's own path.
  std::array<std::size_t, kTableTypes.size()> named{};
  Boxes again(bytes, true);
  while (auto box = again.next()) {
    for (std::string_view table : kTableTypes) walk.broken |= box->type == table;
    if (box->type == "mdat" || box->type == "free" || box->type == "skip") continue;
    const auto found = table_names_in(box->body);
    for (std::size_t i = 0; i < named.size(); ++i) named[i] += found[i];
  }
  if (walk.broken || named != walk.tables_read) return Mp4Tables::broken;
  return Mp4Tables::consistent;
}

}  // namespace audio_upload
