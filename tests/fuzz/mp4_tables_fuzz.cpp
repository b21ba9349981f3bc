// The MP4 walk over any bytes: it reads only what the boxes hold (the
// sanitizers watch), a file is taken for an MP4 by its first box alone,
// the samples of a file it passes take no more than a byte each, and a
// duration is found only in a file it passes.
#include <cstdint>
#include <string>

#include "audio_upload/mp4_tables.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using audio_upload::Mp4Tables;
  const std::string_view input = fuzz::bytes(data, size);
  const audio_upload::Mp4Check check = audio_upload::check_mp4_tables(input);
  fuzz::require(check.samples <= size, "every sample has a byte of its own");
  fuzz::require(!check.duration || check.tables == Mp4Tables::consistent, "only a file that holds is measured");
  if (size >= 16) {
    const Mp4Tables half = audio_upload::check_mp4_tables(input.substr(0, size / 2)).tables;
    fuzz::require((half == Mp4Tables::none) == (check.tables == Mp4Tables::none), "the first box decides");
  }
  return 0;
}
