// What the container reader is shown of an upload, over any bytes: it reads
// only the upload (the sanitizers watch), shows the upload's own bytes past
// its leading ID3v2 tags, replaces few of them, each inside them and once,
// and what it shows holds nothing more to hide: the same bytes, as shown,
// give a view that replaces none and has no encoding left. An honest seed
// (a muxer's file) is shown, never refused.
#include <cstdint>
#include <string>

#include "audio_upload/reader_view.h"
#include "fuzz_input.h"
#include "honest_seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::run_honest_seeds(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace audio_upload;
  const std::string_view input = fuzz::bytes(data, size);
  const ReaderView view = reader_view(input);
  fuzz::require(!fuzz::honest_seed || !view.refused, "a muxer's file is shown");
  fuzz::require(view.bytes.data() + view.bytes.size() == input.data() + input.size(),
                "the view is the upload past its front");
  // Sixteen tag chunks, and 256 elements of at most twelve bytes.
  fuzz::require(view.patches.size() <= 16 + 256 * 12, "few bytes are replaced");
  for (std::size_t i = 0; i < view.patches.size(); ++i) {
    fuzz::require(view.patches[i].first < view.bytes.size(), "a replaced byte is the upload's");
    fuzz::require(i == 0 || view.patches[i - 1].first < view.patches[i].first, "each byte is replaced once");
  }
  if (view.refused) return 0;
  std::string shown(view.bytes);
  for (const auto& [at, byte] : view.patches) shown[at] = static_cast<char>(byte);
  const ReaderView again = reader_view(shown);
  fuzz::require(again.bytes.size() == shown.size(), "the bytes shown open with no tag");
  fuzz::require(!again.refused && again.patches.empty() && again.codings.empty(),
                "the bytes shown hold nothing more to hide");
  return 0;
}
