#pragma once
// The box tree of an ISO-MP4 upload, read before the container reader sees
// it. The reader trusts what the uploader wrote: it builds an index entry for
// every sample a size table or a fragment declares (and one more for every
// edit that plays it again), takes a track's frame count from the
// time-to-sample table alone, applies a table wherever in the tree it finds
// one, and some layouts that no writer produces cost it seconds of CPU per
// box. Here the tree is walked by its structure (sizes, types, and the boxes
// each parent may hold), never by searching its bytes: a box the reader acts
// on that stands where no honest file puts it, a table that disagrees with
// another or overruns the file, or more samples in all than the file has
// bytes make the upload unmeasurable before anything is allocated for it.
//
// One pass over the boxes, linear in the file, depth bounded; the media
// data is skipped by its sizes.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace audio_upload {

enum class Mp4Tables : std::uint8_t {
  none,        // no movie box: not an ISO-MP4 file, or one that holds no track
  consistent,  // every box stands where it may, every table agrees and fits
  broken,      // a box out of place, a table that disagrees, overruns or hides
};

// The most tracks a movie may hold: a sound file has one, beside perhaps a
// picture and a chapter track. The container reader is held to it too.
constexpr unsigned kMaxMp4Tracks = 16;

struct Mp4Check {
  Mp4Tables tables = Mp4Tables::none;
  // The samples each track holds (its sample table and its fragments), by
  // track id, when `tables` is consistent.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> samples;

  // The samples of the track with `id`; none for a track not walked.
  std::uint64_t samples_of(std::uint32_t id) const;
};

Mp4Check check_mp4_tables(std::string_view bytes);

}  // namespace audio_upload
