#pragma once
// What the one audio track of an MP4 file plays: its edit list, each edit
// of which plays the samples its span meets, and the count of its samples
// by its codec's rule, each as many times as it plays. Nothing is kept per
// sample.

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio_upload/aac_packets.h"
#include "audio_upload/measure.h"
#include "audio_upload/mp4_boxes.h"
#include "audio_upload/mp4_tables.h"
#include "audio_upload/sample_sum.h"

namespace audio_upload::mp4 {

using u128 = unsigned __int128;

// An edit list as a decoder plays it. Only a media time of -1 ahead of
// every other edit is an empty edit, which only waits; each other edit
// plays the samples its span meets, from its media time for its duration
// (a duration of 0: to the end of the media), so a sample two edits meet
// is played twice. A negative media time (and a later -1) puts the span's
// start before the media, whose first samples it plays. A list that plays
// nothing is taken as no list: every sample plays once.
class EditList {
 public:
  // The list of an edit list box whose entries were held to it, with the
  // movie's and the track's time scales (0 when not known); none when it
  // plays more than one edit and a time scale is not known.
  static std::optional<EditList> of(std::string_view elst, std::uint64_t movie_scale, std::uint64_t media_scale) {
    EditList list;
    if (elst.size() < 8) return list;
    list.elst_ = elst;
    list.wide_ = elst[0] == 1;
    list.entries_ = big_endian(elst, 4, 4);
    list.movie_scale_ = movie_scale;
    list.media_scale_ = media_scale;
    while (list.first_ < list.entries_ && list.edit(list.first_).start == -1) ++list.first_;
    if (list.playing() > 1 && (movie_scale == 0 || media_scale == 0)) return std::nullopt;
    return list;
  }

  std::uint64_t playing() const { return entries_ - first_; }

  // How many edits play the sample of `duration` that starts at `time`
  // (its decode or composition time, which an offset may put before 0).
  // Every edit that plays is looked at: the caller has held the samples
  // times the entries to the file's size.
  std::uint64_t plays(__int128 time, std::uint64_t duration) const {
    if (playing() == 0) return 1;
    std::uint64_t n = 0;
    for (std::uint64_t i = first_; i < entries_; ++i) n += meets(edit(i), time, duration) ? 1 : 0;
    return n;
  }

 private:
  using i128 = __int128;

  struct Edit {
    std::uint64_t duration = 0;  // in the movie's time scale
    i128 start = 0;              // in the media's
  };

  // An entry's fields, its media time signed in its width.
  Edit edit(std::uint64_t i) const {
    const std::size_t width = wide_ ? 8 : 4;
    const std::size_t at = 8 + (2 * width + 4) * i;
    const std::uint64_t time = big_endian(elst_, at + width, width);
    const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
    const i128 start = (time & sign) == 0 ? i128(time) : i128(time) - (i128(sign) << 1);
    return {big_endian(elst_, at, width), start};
  }

  // Whether the edit's span meets the sample: the sample ends after the
  // span starts, and starts before the span ends, `start + duration *
  // media / movie` rounded up (compared without dividing).
  bool meets(const Edit& e, i128 t, std::uint64_t duration) const {
    const bool after_start = duration == 0 ? t >= e.start : t + duration > e.start;
    const bool before_end = e.duration == 0 || movie_scale_ == 0 || media_scale_ == 0 || t < e.start ||
                            u128(t - e.start) * movie_scale_ < u128(e.duration) * media_scale_;
    return after_start && before_end;
  }

  std::string_view elst_;
  bool wide_ = false;
  std::uint64_t entries_ = 0;
  std::uint64_t first_ = 0;  // the first edit that plays: those before it are empty
  std::uint64_t movie_scale_ = 0;
  std::uint64_t media_scale_ = 0;
};

// The one audio track's samples as they are met, counted by its codec's
// rule and as many times as its edit list plays each, without keeping any
// of them. A decoder applies no edit list to the samples of fragments:
// each of them plays once, all of it.
struct Sound {
  enum class Codec : std::uint8_t { aac, opus };
  Codec codec = Codec::aac;
  AacPackets aac;
  EditList edits;
  std::uint64_t samples = 0;  // met
  u128 time = 0;              // the next table sample's decode time
  // The AAC frames at the start that no edit plays, by their decode times
  // nor by their composition times (a decoder judges an edit by the
  // latter, unless it drops offsets it finds out of bounds): the
  // encoder's priming, which is not played.
  std::uint64_t leading_cut = 0;
  SampleSum played;  // each packet as many times as it plays, at least once
  bool malformed = false;

  // Counts the next sample of the track's tables, of `duration` in the
  // media's time scale, presented `offset` after its decode time.
  void add(std::string_view data, std::uint64_t duration, std::int64_t offset);
  // Counts the next sample of a fragment.
  void add_fragment(std::string_view data);
  // What was counted; none when a packet could not be read.
  std::optional<Mp4Duration> duration() const;

 private:
  // Counts a sample `plays` times (at least once); `unplayed` when no edit
  // plays it by its decode or its composition time.
  void count(std::string_view data, std::uint64_t plays, bool unplayed);
};

}  // namespace audio_upload::mp4
