#pragma once
// The duration of an ISO-MP4 upload, read from its own box tree and tables:
// no container reader ever sees one (the reader built an index entry for
// every sample and edit an uploader declared, and had layouts it looped on
// without reading). The tree is walked by its structure (sizes, types, and
// the boxes each parent may hold), never by searching its bytes; the file is
// taken for an MP4 when its first box is one of the box types an MP4 holds,
// and is then measured only when the walk proves all of it: every box inside
// its parent, every table inside its box, the tables agreeing with each
// other, every sample inside the file and no more samples in all than the
// file has bytes. Anything else is a fault, wherever it stands.
//
// One pass over the boxes, depth bounded, the media data skipped by its
// sizes; the samples of the one audio track are taken one after another
// from its tables and fragments (for Opus, the first bytes of each), so
// that the cost grows with the file's bytes and nothing is held per sample.
// An audio track is one whose handler says sound or whose sample entry
// names an audio codec, whatever its handler says (a codec that is also a
// picture codec, under a picture handler, is pictures); its duration is
// what its edit list plays, each edit's span counted, so media an edit
// list replays is counted each time it plays; a decoder applies no edit
// list to the samples of fragments, which count once each. A fragment's
// samples are taken from the bytes a decoder takes them from: where the
// format puts them elsewhere (a run without its data offset after another,
// an implicit base a decoder reckons otherwise, a movie fragment's start
// a 64-bit size moves) or a decoder gives them to another track or skips
// them (a track without fragment defaults, a sample description the track
// lacks), the file is not measured.

#include <cstdint>
#include <optional>
#include <string_view>

namespace audio_upload {

enum class Mp4Tables : std::uint8_t {
  none,        // not an ISO-MP4 file: its first box is not an MP4 box
  consistent,  // every box stands where it may, every table agrees and fits
  broken,      // a fault anywhere: a box out of place, or overrunning its
               // parent, a table that disagrees or overruns, no movie
};

// The most tracks a movie may hold: a sound file has one, beside perhaps a
// picture and a chapter track.
constexpr unsigned kMaxMp4Tracks = 16;

// How long the one audio track plays: `units` of 1/`per_second` seconds.
struct Mp4Duration {
  unsigned __int128 units = 0;
  std::uint64_t per_second = 0;
  bool operator==(const Mp4Duration&) const = default;
};

struct Mp4Check {
  Mp4Tables tables = Mp4Tables::none;
  // The samples of every track, in its tables (once for each edit listed)
  // and its fragments, when `tables` is consistent.
  std::uint64_t samples = 0;
  // When `tables` is consistent and the movie holds exactly one audio track,
  // of a codec measured here (AAC, Opus), whose every sample counts and
  // whose edit list can be counted.
  std::optional<Mp4Duration> duration;
};

Mp4Check check_mp4_tables(std::string_view bytes);

}  // namespace audio_upload
