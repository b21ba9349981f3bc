#pragma once
// What the one audio track of an MP4 file plays: its edit list, each edit
// of which plays the samples its span meets, and the count of its samples
// by its codec's rule, each as many times as it plays. Nothing is kept per
// sample.

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio_upload/measure.h"
#include "audio_upload/mp4_boxes.h"
#include "audio_upload/mp4_tables.h"

namespace audio_upload::mp4 {

using u128 = unsigned __int128;

// An edit list as a decoder plays it: each edit that plays media (an
// empty edit, of a negative media time, only waits) plays the samples its
// span meets, from its media time for its duration (a duration of 0: to
// the end of the media), so a sample two edits meet is played twice. A
// list that plays nothing is taken as no list: every sample plays once.
class EditList {
 public:
  // The list of an edit list box whose entries were held to it, with the
  // movie's and the track's time scales; none when it plays more than one
  // edit and a time scale is not known.
  static std::optional<EditList> of(std::string_view elst, std::uint64_t movie_scale, std::uint64_t media_scale) {
    EditList list;
    if (elst.size() < 8) return list;
    list.elst_ = elst;
    list.wide_ = elst[0] == 1;
    list.entries_ = big_endian(elst, 4, 4);
    list.movie_scale_ = movie_scale;
    list.media_scale_ = media_scale;
    for (std::uint64_t i = 0; i < list.entries_; ++i) {
      if (!list.edit(i)) continue;
      if (list.playing_++ == 0) list.first_ = i;
    }
    if (list.playing_ > 1 && (movie_scale == 0 || media_scale == 0)) return std::nullopt;
    return list;
  }

  std::uint64_t playing() const { return playing_; }

  // How many edits play the sample of `duration` that starts at `time`.
  // Every entry is looked at when more than one plays: the caller has held
  // the samples times the entries to the file's size.
  std::uint64_t plays(u128 time, std::uint64_t duration) const {
    if (playing_ == 0) return 1;
    if (playing_ == 1) return meets(*edit(first_), time, duration) ? 1 : 0;
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < entries_; ++i) {
      const std::optional<Edit> e = edit(i);
      n += e && meets(*e, time, duration) ? 1 : 0;
    }
    return n;
  }

 private:
  struct Edit {
    std::uint64_t duration = 0;  // in the movie's time scale
    std::uint64_t start = 0;     // in the media's
  };

  std::optional<Edit> edit(std::uint64_t i) const {
    const std::size_t width = wide_ ? 8 : 4;
    const std::size_t at = 8 + (2 * width + 4) * i;
    const Edit e{big_endian(elst_, at, width), big_endian(elst_, at + width, width)};
    if ((e.start >> (8 * width - 1)) != 0) return std::nullopt;
    return e;
  }

  // Whether the edit's span meets the sample: the sample ends after the
  // span starts, and starts before the span ends, `start + duration *
  // media / movie` rounded up (compared without dividing).
  bool meets(const Edit& e, u128 time, std::uint64_t duration) const {
    const bool after_start = duration == 0 ? time >= e.start : time + duration > e.start;
    const bool before_end = e.duration == 0 || movie_scale_ == 0 || media_scale_ == 0 || time < e.start ||
                            (time - e.start) * movie_scale_ < u128(e.duration) * media_scale_;
    return after_start && before_end;
  }

  std::string_view elst_;
  bool wide_ = false;
  std::uint64_t entries_ = 0;
  std::uint64_t playing_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t movie_scale_ = 0;
  std::uint64_t media_scale_ = 0;
};

// The one audio track's samples as they are met, counted by its codec's
// rule and as many times as its edit list plays each, without keeping any
// of them.
struct Sound {
  enum class Codec : std::uint8_t { aac, opus };
  Codec codec = Codec::aac;
  AacFraming aac;
  EditList edits;
  std::uint64_t samples = 0;  // met
  std::uint64_t played = 0;   // each as many times as it plays, at least once
  u128 time = 0;
  // The AAC frames at the start that no edit plays: the encoder's
  // priming, which is not played.
  std::uint64_t leading_cut = 0;
  std::uint64_t opus_samples = 0;
  bool malformed = false;

  // Counts the next sample, of `duration` in the media's time scale.
  void add(std::string_view data, std::uint64_t duration);
  // What was counted; none when a packet could not be read.
  std::optional<Mp4Duration> duration() const;
};

}  // namespace audio_upload::mp4
