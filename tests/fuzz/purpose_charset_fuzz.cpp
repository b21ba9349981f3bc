// Upload text fields decoded by any declared charset: the first line of the
// input is the part's Content-Type, the rest its bytes. Decoding never
// fails, always gives UTF-8, and its output stays within a fixed multiple
// of the input.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "jsonio/reader.h"
#include "route_batches/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::size_t eol = input.find('\n');
  std::optional<std::string> content_type;
  std::string_view content = input;
  if (eol != std::string_view::npos) {
    content_type = std::string(input.substr(0, eol));
    content = input.substr(eol + 1);
  }
  const std::string text = route_batches::decode_text(content, content_type);
  fuzz::require(jsonio::valid_utf8(text), "the text is UTF-8");
  // At most one U+FFFD (3 bytes) or one character (4 bytes) per input byte.
  fuzz::require(text.size() <= 4 * content.size() + 3, "the text is bounded by the input");
  return 0;
}
