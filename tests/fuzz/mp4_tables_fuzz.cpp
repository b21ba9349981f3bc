// The MP4 table walk over any bytes: it reads only what the boxes hold
// (the sanitizers watch), the movie box it found in the first half of a
// file is still found in the whole, and the samples of a file it passes
// take no more than a byte each.
#include <cstdint>
#include <string>

#include "audio_upload/mp4_tables.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using audio_upload::Mp4Tables;
  const std::string_view input = fuzz::bytes(data, size);
  const audio_upload::Mp4Check check = audio_upload::check_mp4_tables(input);
  const Mp4Tables whole = check.tables;
  std::uint64_t samples = 0;
  for (const auto& [track, count] : check.samples) samples += count;
  fuzz::require(samples <= size, "every sample has a byte of its own");
  const Mp4Tables half = audio_upload::check_mp4_tables(input.substr(0, size / 2)).tables;
  fuzz::require(half != Mp4Tables::consistent || whole != Mp4Tables::none, "a movie box found stays found");
  return 0;
}
