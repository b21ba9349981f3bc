#pragma once
// The sample tables of an MP4 track, read in place: the run-length tables
// (time-to-sample, composition offsets), the sample sizes and the
// sample-to-chunk runs that place each sample in the file. Each reader
// trusts only what its box holds: entries past the box are a fault, never
// read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio_upload/mp4_boxes.h"
#include "audio_upload/mp4_playback.h"

namespace audio_upload::mp4 {

// The values a run-length table gives its samples, one after another: the
// durations of a time-to-sample table, the offsets of a composition-offset
// table (0 past its runs); its entries were held to its box.
class Runs {
 public:
  explicit Runs(std::string_view table)
      : table_(table), entries_(table.size() < 8 ? 0 : big_endian(table, 4, 4)) {}

  std::uint64_t next() {
    while (left_ == 0 && entry_ < entries_) {
      left_ = big_endian(table_, 8 + 8 * entry_, 4);
      each_ = big_endian(table_, 12 + 8 * entry_, 4);
      ++entry_;
    }
    if (left_ == 0) return 0;
    --left_;
    return each_;
  }

 private:
  std::string_view table_;
  std::uint64_t entries_;
  std::uint64_t entry_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t each_ = 0;
};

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

// Every sample in order, where the sample-to-chunk runs put it: `visit` is
// given its offset and size. False unless every sample lies in the file
// and the runs take exactly the samples the size table counts. The caller
// has held the count to the file's size, so this is linear.
template <class Visit>
bool each_sample(const Sizes& sizes, std::string_view stsc, std::string_view offsets, bool wide,
                 std::size_t file_size, Visit&& visit) {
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
      u128 at = big_endian(offsets, 8 + width * chunk, width);
      for (std::uint64_t k = 0; k < per_chunk && sample < sizes.count(); ++k) {
        const std::uint64_t size = sizes.size(sample++);
        if (at + size > file_size) return false;
        visit(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
        at += size;
      }
    }
  }
  return sample == sizes.count();
}

// The samples a run-length table's entries count (a time-to-sample or a
// composition-offset table; an absent table counts none), summed without
// wrapping; none when the entries overrun the box.
std::optional<u128> run_samples(std::string_view table);

}  // namespace audio_upload::mp4
