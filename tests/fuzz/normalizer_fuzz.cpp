// One dialect's frame decoder and normalizer (chosen at build time by
// FUZZ_DIALECT) over any provider body, as an attempt runs them, down to the
// simplified events and the stream's failure. Where the network cuts a body
// must not matter: a body the frame decoder takes without a fault, fed whole
// and fed in the input's cuts, gives the same events and the same failure.
// (A decoder fault drops the frames completed earlier in the same chunk, so
// there the cuts do count.)
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.h"
#include "dialects/dialect.h"
#include "dialects/frame_decoder.h"
#include "fixtures/normalize_stream.h"
#include "fuzz_input.h"
#include "jsonio/compact_json.h"

namespace {

// Malformed frames are reported as diagnostic lines; they are still built,
// then dropped, so that the fuzzer's output stays readable and fast.
const bool kQuiet = (diag::set_sink_for_tests([](std::string_view) {}), true);

// The results as text, with the call ids the gateway makes up (from the
// clock, the process and a counter: they differ from run to run) cut to their
// fixed part.
std::string comparable(const boost::json::object& result) {
  std::string text = jsonio::compact_json(result);
  constexpr std::string_view kMadeUp = "\"call_gw";
  for (std::size_t at = text.find(kMadeUp); at != std::string::npos; at = text.find(kMadeUp, at + 1)) {
    const std::size_t fixed = text.find('_', at + kMadeUp.size());
    const std::size_t end = text.find('"', at + 1);
    if (fixed != std::string::npos && fixed < end) text.erase(fixed, end - fixed);
  }
  return text;
}

bool decodes_without_fault(std::string_view body) {
  dialects::FrameDecoder decoder(dialects::Dialect::FUZZ_DIALECT);
  return decoder.feed(body).has_value() && decoder.finish().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split cut = fuzz::split(data, size);
  const std::vector<std::string> chunks(cut.pieces.begin(), cut.pieces.end());
  const auto pieces = fixtures::normalize_chunks(dialects::Dialect::FUZZ_DIALECT, chunks);
  if (!decodes_without_fault(cut.stream)) return 0;
  const std::vector<std::string> whole = {std::string(cut.stream)};
  const auto at_once = fixtures::normalize_chunks(dialects::Dialect::FUZZ_DIALECT, whole);
  fuzz::require(comparable(pieces) == comparable(at_once),
                "a body cut into pieces normalizes as the whole body");
  return 0;
}
