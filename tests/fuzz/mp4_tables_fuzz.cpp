// The MP4 table walk over any bytes: it reads only what the boxes hold
// (the sanitizers watch), and the movie box it found in the first half of a
// file is still found in the whole.
#include <cstdint>
#include <string>

#include "audio_upload/mp4_tables.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using audio_upload::Mp4Tables;
  const std::string_view input = fuzz::bytes(data, size);
  const Mp4Tables whole = audio_upload::check_mp4_tables(input).tables;
  const Mp4Tables half = audio_upload::check_mp4_tables(input.substr(0, size / 2)).tables;
  fuzz::require(half != Mp4Tables::consistent || whole != Mp4Tables::none, "a movie box found stays found");
  return 0;
}
