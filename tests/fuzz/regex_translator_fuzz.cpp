// The translator of guardrail rules over any rule text: it never crashes,
// and what it does not refuse, the engine reads (or refuses as too large,
// as `compile` does), the cut-short form included, and so the text written
// from its tree and from the forms a rule may be searched through.
#include <cstdint>
#include <string>

#include <re2/re2.h>

#include "fuzz_input.h"
#include "guardrails/detector/translate.h"

namespace {

// Whether the engine reads `text`: built, or refused for its size alone.
bool engine_reads(const std::string& text) {
  RE2::Options options;
  options.set_never_capture(true);
  options.set_log_errors(false);
  const RE2 re(text, options);
  return re.ok() || re.error_code() == RE2::ErrorPatternTooLarge || re.error_code() == RE2::ErrorRepeatSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A rule's expressions hold at most 1,024 bytes.
  if (size > 1024) return 0;
  auto translated = guardrails::detector::translate(fuzz::bytes(data, size));
  if (!translated) {
    fuzz::require(!translated.error().empty(), "a refusal has its message");
    return 0;
  }
  fuzz::require(engine_reads(translated->text), "the engine reads the translation");
  fuzz::require(engine_reads(translated->prefix), "the engine reads the cut-short form");
  const guardrails::detector::Tree& tree = translated->tree;
  fuzz::require(engine_reads(guardrails::detector::engine_text(tree)), "the engine reads the tree's text");
  for (const auto& form : {guardrails::detector::relaxed(tree), guardrails::detector::cut_before_repeat(tree)}) {
    if (form) fuzz::require(engine_reads(guardrails::detector::engine_text(*form)), "the engine reads a form");
  }
  return 0;
}
