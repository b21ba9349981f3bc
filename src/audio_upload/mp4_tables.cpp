#include "audio_upload/mp4_tables.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "audio_upload/es_descriptor.h"
#include "audio_upload/measure.h"
#include "audio_upload/mp4_boxes.h"
#include "audio_upload/mp4_playback.h"
#include "audio_upload/mp4_sample_tables.h"

namespace audio_upload {
namespace {

using mp4::big_endian;
using mp4::Box;
using mp4::Boxes;
using mp4::kEntry;
using mp4::kRoot;
using mp4::movie_box;
using mp4::Overrun;
using mp4::placed_well;
using mp4::EditList;
using mp4::Sound;
using mp4::each_sample;
using mp4::run_samples;
using mp4::Runs;
using mp4::Sizes;
using mp4::u128;

// The boxes whose bodies are boxes in turn, from their first byte. (`meta`
// and `stsd` have heads of their own, below.)
constexpr std::array<std::string_view, 16> kContainers = {"moov", "trak", "mdia", "minf", "dinf", "stbl",
                                                          "edts", "udta", "mvex", "moof", "traf", "tref",
                                                          "sinf", "schi", "ilst", "wave"};

// The deepest an honest box stands (a codec's configuration inside its
// sample entry's `wave`), with room.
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
  std::string_view handler;  // what the media holds: "soun" for sound
  bool audio_entry = false;  // a sample description names an audio codec
  bool audio_or_video_entry = false;  // one names a codec both as audio and as video
  unsigned codecs_asked = 0;
  std::string_view last_asked;
  std::uint64_t descriptions = 0;
  std::string_view entry_type;  // the first sample description's
  std::string_view entry;
  std::optional<std::uint64_t> media_scale;  // units a second of its media times; 0 when told twice
  std::string_view edit_list;  // the first edit list's body
  unsigned edit_lists = 0;
  std::uint64_t edits = 0;  // in all its edit lists

  // A decoder plays a track as audio when its sample entry names an audio
  // codec, whatever its handler says, unless the codec is also a picture
  // codec (`raw `) and the handler says pictures.
  bool audio() const { return handler == "soun" || audio_entry || (audio_or_video_entry && handler != "vide"); }
};

// An entry type as the library's codec tables hold it: the letters first
// to last from the lowest byte.
unsigned library_tag(std::string_view type) {
  unsigned tag = 0;
  for (std::size_t i = 4; i-- > 0;) tag = tag << 8 | static_cast<std::uint8_t>(type[i]);
  return tag;
}

// Sample entry types that name an audio codec: those the decoder library
// reads as audio (its table matches letters in either case, and "ms" or
// "TS" before a WAVE codec's tag), protected audio, and registered audio
// codecs the library may not know.
bool audio_codec(std::string_view type) {
  static constexpr std::array<std::string_view, 11> kRegistered = {"enca", "ac-4", "mha1", "mha2", "mhm2", "fpcm",
                                                                   "iamf", "dtsx", "dtsy", "dts+", "dts-"};
  if (std::find(kRegistered.begin(), kRegistered.end(), type) != kRegistered.end()) return true;
  if (type.starts_with("ms") || type.starts_with("TS")) {
    const AVCodecTag* const wave[] = {avformat_get_riff_audio_tags(), nullptr};
    if (av_codec_get_id(wave, static_cast<unsigned>(big_endian(type, 2, 2))) != AV_CODEC_ID_NONE) return true;
  }
  const AVCodecTag* const tables[] = {avformat_get_mov_audio_tags(), nullptr};
  return av_codec_get_id(tables, library_tag(type)) != AV_CODEC_ID_NONE;
}

// Whether the library's picture codec table names the entry type too.
bool video_codec(std::string_view type) {
  const AVCodecTag* const tables[] = {avformat_get_mov_video_tags(), nullptr};
  return av_codec_get_id(tables, library_tag(type)) != AV_CODEC_ID_NONE;
}

// Each codec a track's sample descriptions name is looked up in the
// library's table, a scan of a few hundred entries taking up to a
// microsecond: the codec the last one looked up named is not looked up
// again, and a track that names more than four in turn is taken for audio
// (no track of an honest upload names more than one or two).
constexpr unsigned kCodecsAsked = 4;

void note_codec(Track& t, std::string_view type) {
  if (t.audio_entry || type == t.last_asked) return;
  t.last_asked = type;
  if (++t.codecs_asked > kCodecsAsked) {
    t.audio_entry = true;
  } else if (audio_codec(type)) {
    // The handler may follow the sample descriptions: which of the two the
    // codec is is settled once the track is read.
    (video_codec(type) ? t.audio_or_video_entry : t.audio_entry) = true;
  }
}

// The defaults a movie's extension gives the fragments of one track.
struct TrackDefaults {
  std::uint32_t id = 0;
  std::uint64_t description = 0;  // which sample description its fragments' samples take
  std::uint64_t size = 0;
};

// A track fragment as far as it has been read.
struct Fragment {
  std::optional<std::size_t> track;  // index into `Walk::tracks`, once its header is read
  std::optional<std::uint64_t> default_size;
  u128 base = 0;  // where its runs' data offsets count from
  u128 next = 0;  // where the previous run's data ended (the base before the first run)
  std::uint64_t runs = 0;
  // Each run read holds samples and starts where the one before ended:
  // the last one's end is then the end of the fragment's data.
  bool runs_follow = true;
};

struct Walk {
  std::string_view file;
  bool broken = false;
  bool movie = false;
  bool extends = false;  // the movie says it is followed by fragments
  std::vector<Track> tracks;
  std::vector<TrackDefaults> defaults;
  std::optional<std::uint64_t> movie_scale;  // units a second of the movie's times; 0 when told twice
  unsigned audio_tracks = 0;
  std::optional<std::size_t> sound_track;  // index into `tracks`, when its codec is measured here
  std::optional<Sound> sound;
  u128 table_samples = 0;  // each track's once for every edit listed
  u128 fragment_samples = 0;
  std::uint64_t fragments = 0;
  // The media references of the segment indexes, by the stream each indexes
  // (a track's fragments each have their own).
  std::vector<std::pair<std::uint32_t, std::uint64_t>> indexed_fragments;
  std::size_t moof_start = 0;           // of the movie fragment being read
  u128 implicit_offset = 0;             // where a track fragment's data begins unless it says
  // Whether the decoder's implicit base, the end of the last run it read,
  // is the one the format defines: the movie fragment's start, or the end
  // of the data of the track fragment before.
  bool implicit_agreed = true;
};

std::size_t offset_in(std::string_view file, std::string_view part) {
  return static_cast<std::size_t>(part.data() - file.data());
}

// Each table at most once; the time table counts the samples the size
// table does, no more than the file has bytes, and every one of them is in
// the file. Sets the track's sample count, and gives the sound its samples.
bool track_holds(Track& t, Walk& walk, Sound* sound) {
  const std::size_t file_size = walk.file.size();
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
  // Each sample takes at least one byte of its own, once for every edit
  // listed (the audio's samples are each held to every edit), counted over
  // every track before any is read.
  walk.table_samples += u128(sizes.count()) * std::max<std::uint64_t>(1, t.edits);
  if (walk.table_samples + walk.fragment_samples > file_size) return false;
  const std::optional<u128> timed = run_samples(t.body[0]);
  const std::optional<u128> offset = run_samples(t.ctts);
  if (timed != u128(sizes.count()) || !offset || *offset > sizes.count()) return false;
  const std::string_view stsc = t.body[3];
  const std::string_view offsets = t.body[wide ? 5 : 4];
  if (sound == nullptr) {
    if (!each_sample(sizes, stsc, offsets, wide, file_size, [](std::size_t, std::size_t) {})) return false;
  } else {
    Runs durations(t.body[0]);
    // A decoder reads each composition offset as signed, whatever the
    // table's version.
    Runs composition(t.ctts);
    const std::string_view file = walk.file;
    if (!each_sample(sizes, stsc, offsets, wide, file_size, [&](std::size_t at, std::size_t size) {
          const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(composition.next()));
          sound->add(file.substr(at, size), durations.next(), offset);
        })) {
      return false;
    }
  }
  return true;
}

// The extension boxes of `type` in a sound sample entry, and in its
// QuickTime `wave` box, each given to `visit` in file order.
template <class Visit>
void each_entry_extension(std::string_view extensions, std::string_view type, Visit&& visit) {
  Boxes boxes(extensions, Overrun::clip);
  while (std::optional<Box> box = boxes.next()) {
    if (box->type == type) visit(box->body);
    if (box->type == "wave") each_entry_extension(box->body, type, visit);
  }
}

// The first extension box of `type`; none when there is none.
std::optional<std::string_view> entry_extension(std::string_view extensions, std::string_view type) {
  std::optional<std::string_view> first;
  each_entry_extension(extensions, type, [&](std::string_view body) {
    if (!first) first = body;
  });
  return first;
}

// The AAC config of the entry's descriptors. A decoder reads every one and
// keeps the last: configs that disagree leave the track unmeasured.
std::optional<std::string_view> aac_entry_config(std::string_view extensions) {
  std::optional<std::string_view> config;
  bool agree = true;
  each_entry_extension(extensions, "esds", [&](std::string_view esds) {
    const std::optional<std::string_view> read = aac_config(esds);
    agree = agree && read && (!config || *config == *read);
    config = read;
  });
  if (!agree) return std::nullopt;
  return config;
}

// How the audio track's samples are counted: AAC by the frame its config
// describes, Opus by each packet's first bytes, each as many times as its
// edit list plays it; none for another codec, a missing configuration,
// more than one sample description or edit list, or an edit list that
// replays by presentation times the samples' composition offsets move.
std::optional<Sound> sound_of(const Track& t, std::uint64_t movie_scale) {
  if (t.descriptions != 1 || t.entry.size() < 10 || t.edit_lists > 1) return std::nullopt;
  const std::optional<EditList> edits = EditList::of(t.edit_list, movie_scale, t.media_scale.value_or(0));
  if (!edits || (edits->playing() > 1 && !t.ctts.empty())) return std::nullopt;
  // The sound entry's version says how long its head is.
  const std::uint64_t version = big_endian(t.entry, 8, 2);
  const std::size_t head = version == 0 ? 28 : version == 1 ? 44 : version == 2 ? 64 : 0;
  if (head == 0 || t.entry.size() < head) return std::nullopt;
  const std::string_view extensions = t.entry.substr(head);
  Sound sound;
  sound.edits = *edits;
  if (t.entry_type == "mp4a") {
    const std::optional<std::string_view> config = aac_entry_config(extensions);
    const std::optional<AacFraming> framing = config ? aac_framing(*config) : std::nullopt;
    if (!framing) return std::nullopt;
    sound.aac = AacPackets(*framing);
    return sound;
  }
  if (t.entry_type == "Opus") {
    // The Opus header: version 0, channels, pre-skip, rate, gain and the
    // channel mapping family, whose table follows unless it is family 0.
    const std::optional<std::string_view> dops = entry_extension(extensions, "dOps");
    if (!dops || dops->size() < 11 || (*dops)[0] != 0) return std::nullopt;
    const auto channels = static_cast<std::uint8_t>((*dops)[1]);
    if (channels == 0 || ((*dops)[10] != 0 && dops->size() < 13u + channels)) return std::nullopt;
    sound.codec = Sound::Codec::opus;
    return sound;
  }
  return std::nullopt;
}

void walk_boxes(std::string_view within, std::string_view parent, std::size_t depth, Overrun overrun,
                Track* track, Fragment* fragment, Walk& walk);

// The time scale of a movie or media header, after its version's creation
// and modification times; one told twice is not known (0). A decoder takes
// a scale its signed 32 bits cannot hold as positive (0, or 2^31 and more)
// for 1, and so it is taken here.
void read_time_scale(std::string_view header, std::optional<std::uint64_t>& scale) {
  const std::size_t at = !header.empty() && header[0] == 1 ? 20 : 12;
  if (header.size() < at + 4) {
    scale = 0;
    return;
  }
  const std::uint64_t read = big_endian(header, at, 4);
  scale = scale ? 0 : read == 0 || read >= (std::uint64_t{1} << 31) ? 1 : read;
}

// A metadata box: its handler comes first, after a version (an ISO box) or
// at once (a QuickTime one); without a handler it holds nothing read here.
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

// Where, in a sample entry, the codec's extension boxes may begin: past the
// common head, or past the head of a sound entry of version 0, 1 or 2, of a
// timecode entry, or of a picture entry. Every one is walked.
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
    if (entries++ == 0) {
      track->entry_type = entry->type;
      track->entry = entry->body;
    }
    note_codec(*track, entry->type);
    for (std::size_t start : kExtensionStarts) {
      if (entry->body.size() <= start + 8) continue;
      walk_boxes(entry->body.substr(start), kEntry, depth + 1, Overrun::clip, track, nullptr, walk);
    }
  }
  track->descriptions += entries;
  walk.broken |= boxes.fault() || entries != declared;
}

// A track fragment's header: its track, which the movie must hold, where
// its data is counted from, and the size its samples take unless each
// says its own.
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
  std::size_t needed = 8;
  for (const auto& [flag, width] :
       {std::pair{0x01u, 8u}, std::pair{0x02u, 4u}, std::pair{0x08u, 4u}, std::pair{0x10u, 4u}, std::pair{0x20u, 4u}}) {
    if ((flags & flag) != 0) needed += width;
  }
  if (body.size() < needed) {
    walk.broken = true;
    return;
  }
  // A decoder skips the header of a track whose defaults the movie does
  // not give, and reads the runs after it as the previous track
  // fragment's: such a fragment is not measured.
  const auto defaults =
      std::find_if(walk.defaults.begin(), walk.defaults.end(), [&](const TrackDefaults& d) { return d.id == id; });
  if (defaults == walk.defaults.end()) {
    walk.broken = true;
    return;
  }
  std::size_t at = 8;
  // Unless it says, a track fragment's data follows the previous one's,
  // the first counting from its movie fragment. The decoder takes the end
  // of the last run it read, and skips runs of a sample description a
  // track does not hold: where that may not be the end of the previous
  // track fragment's data, the fragment is not measured.
  fragment.base = walk.implicit_offset;
  if ((flags & 0x01u) != 0) {
    fragment.base = big_endian(body, at, 8);
    at += 8;
  } else if ((flags & 0x020000u) != 0) {
    fragment.base = walk.moof_start;
  } else if (!walk.implicit_agreed) {
    walk.broken = true;
    return;
  }
  fragment.next = fragment.base;
  std::uint64_t description = defaults->description;
  if ((flags & 0x02u) != 0) {
    description = big_endian(body, at, 4);
    at += 4;
  }
  // The decoder reads no run of a one-description track that names
  // another description.
  if (description == 0 || description > walk.tracks[*fragment.track].descriptions) {
    walk.broken = true;
    return;
  }
  fragment.default_size = defaults->size;
  if ((flags & 0x08u) != 0) at += 4;  // the default duration: a fragment's samples are never timed here
  if ((flags & 0x10u) != 0) fragment.default_size = big_endian(body, at, 4);
}

// A run of samples in a fragment, after its fragment's header: its
// per-sample fields inside the box, every sample inside the file, its
// samples counted to the sum (no more in all than the file has bytes) and,
// for the sound track, each given to the sound.
void read_run(std::string_view body, Fragment& fragment, Walk& walk) {
  if (body.size() < 8 || !fragment.track) {
    walk.broken = true;
    return;
  }
  const std::uint64_t flags = big_endian(body, 1, 3);
  const std::uint64_t count = big_endian(body, 4, 4);
  std::size_t at = 8;
  // A run that gives no data offset starts, by the format, where the
  // previous run's data ended; the decoder starts it at the base. Where
  // the two differ the run is not measured: counting either may count
  // other bytes than a decoder plays.
  if ((flags & 0x001u) == 0 && fragment.next != fragment.base) {
    walk.broken = true;
    return;
  }
  u128 start = fragment.base;
  if ((flags & 0x001u) != 0) {
    if (body.size() < 12) {
      walk.broken = true;
      return;
    }
    const auto data_offset = static_cast<std::int64_t>(static_cast<std::int32_t>(big_endian(body, 8, 4)));
    const auto back = static_cast<std::uint64_t>(-data_offset);
    if (data_offset < 0 && fragment.base < back) {
      walk.broken = true;
      return;
    }
    start = data_offset < 0 ? fragment.base - back : fragment.base + static_cast<std::uint64_t>(data_offset);
    at += 4;
  }
  if ((flags & 0x004u) != 0) at += 4;  // first sample's flags
  std::size_t each = 0;
  for (unsigned flag : {0x100u, 0x200u, 0x400u, 0x800u}) {
    if ((flags & flag) != 0) each += 4;
  }
  const bool own_durations = (flags & 0x100u) != 0;
  const bool own_sizes = (flags & 0x200u) != 0;
  if (at > body.size() || (each != 0 && count > (body.size() - at) / each) ||
      walk.table_samples + walk.fragment_samples + count > walk.file.size() ||
      (!own_sizes && !fragment.default_size)) {
    walk.broken = true;
    return;
  }
  const bool sound = walk.sound && fragment.track == walk.sound_track;
  u128 data = start;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t fields = at + i * each;
    const std::uint64_t size =
        own_sizes ? big_endian(body, fields + (own_durations ? 4 : 0), 4) : *fragment.default_size;
    if (data + size > walk.file.size()) {
      walk.broken = true;
      return;
    }
    if (sound) walk.sound->add_fragment(walk.file.substr(static_cast<std::size_t>(data), size));
    data += size;
  }
  fragment.runs_follow = fragment.runs_follow && count > 0 && (fragment.runs == 0 || start == fragment.next);
  ++fragment.runs;
  fragment.next = data;
  walk.implicit_offset = data;
  walk.fragment_samples += count;
}

// A segment index: it may name no more fragments of its stream than the
// file holds (counted at the end). An index of indexes names none itself.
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
  const auto stream = static_cast<std::uint32_t>(big_endian(body, 4, 4));
  auto indexed = std::find_if(walk.indexed_fragments.begin(), walk.indexed_fragments.end(),
                              [&](const auto& counted) { return counted.first == stream; });
  if (indexed == walk.indexed_fragments.end()) {
    if (walk.indexed_fragments.size() >= kMaxMp4Tracks) {
      walk.broken = true;
      return;
    }
    indexed = walk.indexed_fragments.insert(indexed, {stream, 0});
  }
  for (std::uint64_t i = 0; i < references; ++i) {
    indexed->second += (static_cast<std::uint8_t>(body[head + 12 * i]) & 0x80) == 0 ? 1 : 0;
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
  if (walk.broken) return;
  for (std::size_t i = 0; i + 1 < walk.tracks.size(); ++i) walk.broken |= walk.tracks[i].id == track.id;
  // The sound is counted from the first audio track's tables as they are
  // checked; a file of more than one is not measured.
  Sound* sound = nullptr;
  if (track.audio() && walk.audio_tracks++ == 0) {
    walk.sound = sound_of(track, walk.movie_scale.value_or(0));
    if (walk.sound) {
      walk.sound_track = walk.tracks.size() - 1;
      sound = &*walk.sound;
    }
  }
  walk.broken |= !track_holds(track, walk, sound);
  walk.tracks.back() = track;
}

// The defaults of one track's fragments; a track has at most one.
void read_track_defaults(std::string_view body, Walk& walk) {
  if (body.size() < 24) {
    walk.broken = true;
    return;
  }
  const TrackDefaults d{static_cast<std::uint32_t>(big_endian(body, 4, 4)), big_endian(body, 8, 4),
                        big_endian(body, 16, 4)};
  for (const TrackDefaults& other : walk.defaults) walk.broken |= other.id == d.id;
  if (walk.defaults.size() >= kMaxMp4Tracks) walk.broken = true;
  walk.defaults.push_back(d);
}

// One box, where it stands: refused when it may not stand there, else read
// or walked into.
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
  } else if (box.type == "trex") {
    read_track_defaults(box.body, walk);
  } else if (box.type == "moof") {
    // Fragments follow the movie that announced them.
    walk.broken |= !walk.movie || !walk.extends;
    ++walk.fragments;
    walk.moof_start = static_cast<std::size_t>(box.start - walk.file.data());
    // The decoder takes a movie fragment's start for eight bytes before
    // its body, which a head with a 64-bit size moves from its first byte.
    walk.broken |= box.body.data() - box.start != 8;
    walk.implicit_offset = walk.moof_start;
    walk.implicit_agreed = true;
    walk_boxes(box.body, "moof", depth + 1, Overrun::fault, nullptr, nullptr, walk);
  } else if (box.type == "traf") {
    Fragment own;
    walk_boxes(box.body, "traf", depth + 1, Overrun::fault, nullptr, &own, walk);
    walk.broken |= !own.track;
    walk.implicit_agreed = own.runs > 0 && own.runs_follow;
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
  } else if (box.type == "mvhd") {
    read_time_scale(box.body, walk.movie_scale);
  } else if (box.type == "mdhd") {
    read_time_scale(box.body, track->media_scale);
  } else if (box.type == "frma") {
    // The codec a protected or QuickTime sample entry stands for.
    if (box.body.size() >= 4) note_codec(*track, box.body.substr(0, 4));
  } else if (box.type == "hdlr") {
    if (box.body.size() < 12) {
      walk.broken = true;
      return;
    }
    if (parent == "mdia") track->handler = box.body.substr(8, 4);
  } else if (box.type == "elst") {
    const std::uint64_t each = !box.body.empty() && box.body[0] == 1 ? 20 : 12;
    if (box.body.size() < 8 || big_endian(box.body, 4, 4) > (box.body.size() - 8) / each) {
      walk.broken = true;
      return;
    }
    if (track->edit_lists++ == 0) track->edit_list = box.body;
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
  // Where a codec's extension boxes are looked for at every place they may
  // begin, a box too short to be one ends the run.
  walk.broken |= boxes.fault() && overrun == Overrun::fault;
}

// Box types that stand only at the top of an MP4 file, beside those placed
// above: a file whose first box is one of them is an MP4 file.
constexpr std::array<std::string_view, 12> kTopLevel = {"free", "skip", "wide", "pnot", "uuid", "junk",
                                                        "pdin", "styp", "mfra", "PICT", "prfl", "emsg"};

bool opens_with_mp4_box(std::string_view bytes) {
  if (bytes.size() < 8) return false;
  const std::string_view type = bytes.substr(4, 4);
  if (std::find(kTopLevel.begin(), kTopLevel.end(), type) != kTopLevel.end()) return true;
  return movie_box(type);
}

}  // namespace

Mp4Check check_mp4_tables(std::string_view bytes) {
  Mp4Check check;
  if (!opens_with_mp4_box(bytes)) return check;
  check.tables = Mp4Tables::broken;
  Walk walk;
  walk.file = bytes;
  // Every top-level box ends inside the file, and the last one at its end.
  Boxes boxes(bytes, Overrun::fault);
  std::size_t walked = 0;
  while (!walk.broken) {
    const std::optional<Box> box = boxes.next();
    if (!box) break;
    walk_box(*box, kRoot, 0, nullptr, nullptr, walk);
    walked = offset_in(bytes, box->body) + box->body.size();
  }
  if (walk.broken || boxes.fault() || walked != bytes.size() || !walk.movie) return check;
  // Every sample of every track took a byte of its own, once for each edit
  // listed (no honest file lists more than two), as the walk read them.
  const u128 samples = walk.table_samples + walk.fragment_samples;
  for (const auto& [stream, indexed] : walk.indexed_fragments) {
    if (indexed > walk.fragments) return check;
  }
  check.tables = Mp4Tables::consistent;
  check.samples = static_cast<std::uint64_t>(samples);
  if (walk.audio_tracks == 1 && walk.sound) check.duration = walk.sound->duration();
  return check;
}

}  // namespace audio_upload
