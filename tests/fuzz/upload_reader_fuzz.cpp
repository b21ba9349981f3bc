// The transcription upload reader over any body, in its multipart form (the
// first byte's low bit) or its JSON form, whole and cut into pieces: the
// verdict and what was read do not depend on the cuts.
#include <cstdint>
#include <string>
#include <vector>

#include "audio_upload/upload_reader.h"
#include "fuzz_input.h"
#include "jsonio/compact_json.h"

namespace {

std::string describe(audio_upload::UploadResult& result) {
  if (!result) return "error " + std::to_string(result.error().status_code) + " " + result.error().code + " " +
                      result.error().message;
  return jsonio::compact_json(boost::json::value(result->fields)) + "|" + result->audio.filename + "|" +
         result->audio.content_type + "|" + result->audio.bytes;
}

template <typename Pieces>
std::string read(const std::string& content_type, const Pieces& pieces) {
  audio_upload::UploadReader reader(&content_type);
  for (std::string_view piece : pieces) {
    if (auto refused = reader.feed(piece)) return "refused " + refused->code + " " + refused->message;
  }
  auto result = reader.finish();
  return describe(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split split = fuzz::split(data, size);
  if (size == 0) return 0;
  const std::string content_type =
      (data[0] & 1) ? "multipart/form-data; boundary=zz" : "application/json";
  const std::vector<std::string_view> whole{split.stream};
  fuzz::require(read(content_type, whole) == read(content_type, split.pieces),
                "the upload read depends on the cuts");
  return 0;
}
