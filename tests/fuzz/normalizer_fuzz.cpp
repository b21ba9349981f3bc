// One dialect's frame decoder and normalizer (chosen at build time by
// FUZZ_DIALECT) over any provider body cut into pieces, as an attempt runs
// them, down to the simplified events and the stream's failure.
#include <cstdint>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "dialects/dialect.h"
#include "encode/compact_json.h"
#include "fixtures/normalize_stream.h"
#include "fuzz_input.h"

namespace {

// Malformed frames are reported as diagnostic lines; they are still built,
// then dropped, so that the fuzzer's output stays readable and fast.
const bool kQuiet = (diag::set_sink_for_tests([](std::string_view) {}), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split cut = fuzz::split(data, size);
  std::vector<std::string> chunks(cut.pieces.begin(), cut.pieces.end());
  const auto result = fixtures::normalize_chunks(dialects::Dialect::FUZZ_DIALECT, chunks);
  (void)encode::compact_json(result);
  return 0;
}
