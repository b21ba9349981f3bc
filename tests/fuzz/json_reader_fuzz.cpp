// The JSON reader over any text. A document it accepts is written by the
// compact writer (whose byte counter must agree), reads back to the same
// value, and the pull reader's skip accepts it too (skip may accept more: it
// does not convert numbers, so it lets a number too large for a double pass).
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

bool skips(std::string_view text) {
  try {
    jsonio::Reader r(text);
    r.skip();
    r.expect_end();
    return true;
  } catch (const jsonio::ReadFailure&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  auto strict = jsonio::parse(text, {.reject_duplicate_keys = true});
  auto value = jsonio::parse(text);
  if (strict) fuzz::require(value.has_value(), "a document without repeated keys is a document");
  if (value) fuzz::require(skips(text), "skip accepts what parse accepts");
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  const std::string written = jsonio::compact_json(*value);
  fuzz::require(jsonio::compact_json_size(*value) == written.size(), "the byte counter agrees");
  fuzz::require(jsonio::valid_utf8(written), "what is written is UTF-8");
  auto again = jsonio::parse(written);
  fuzz::require(again.has_value(), "what is written reads back");
  fuzz::require(jsonio::compact_json(*again) == written, "what is written reads back the same");
  return 0;
}
