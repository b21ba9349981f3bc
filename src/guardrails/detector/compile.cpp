// Construction of one pattern: translation, the engine's build, the
// counted verdict on its cost (probe.h), and the warming of its engines on
// the probe's texts, so that the first answer meets the states they build.

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "guardrails/detector/detector.h"
#include "guardrails/detector/probe.h"
#include "guardrails/detector/scan.h"
#include "guardrails/detector/translate.h"
#include "text/unicode.h"

namespace guardrails::detector {

namespace {

// The rule's compiled-size bound, 262,144 bytes of compiled program (RE2
// instructions are 8 bytes each), checked on the program itself.
constexpr int kMaxProgramInstructions = 262'144 / 8;
// The cut-short form of a pattern with no longest match holds an
// alternative beside each character and assertion.
constexpr int kMaxUnfinishedInstructions = 4 * kMaxProgramInstructions;

constexpr std::string_view kUnsupportedExpression = "expression is not supported by the native detector";

// RE2's memory budget per compiled expression (probe.h `kEngineMemory`),
// apart from that bound: two thirds go to the forward program (its
// instructions and the DFA cache of the searches), one third to the reverse
// program (the DFA that finds where each match starts). A DFA out of cache
// falls back to the NFA, a thousand times slower per byte. A counted repeat
// of multi-byte characters ([\u4e00-\u9fff]{2,1000}) keeps some three
// thousand states of up to a thousand threads each: the judge gives a rule
// the least budget that holds the states its probe texts meet, and refuses
// it when the last does not. The cache grows only as states are met, and
// never past its budget.

RE2::Options engine_options(bool capture, std::int64_t memory) {
  RE2::Options options;
  options.set_max_mem(memory);
  options.set_never_capture(!capture);
  // A refused rule is an answer to the control plane, not a log line.
  options.set_log_errors(false);
  return options;
}

// The engines of one translated expression, each with `memory` as its budget.
common::Expected<CompiledPattern, std::string> build_engines(const Translation& translated, std::int64_t memory) {
  auto unsupported = [] { return common::unexpected(std::string(kUnsupportedExpression)); };
  auto re = std::make_shared<const re2::RE2>(translated.text, engine_options(false, memory));
  if (!re->ok() || re->ProgramSize() > kMaxProgramInstructions) return unsupported();
  CompiledPattern out;
  out.expression = std::move(re);
  out.longest_match = translated.longest_match;
  if (!out.longest_match) {
    auto unfinished =
        std::make_shared<const re2::RE2>(translated.prefix, engine_options(false, memory));
    if (!unfinished->ok() || unfinished->ProgramSize() > kMaxUnfinishedInstructions ||
        unfinished->ReverseProgramSize() < 0) {
      return unsupported();
    }
    out.unfinished = std::move(unfinished);
    out.tree = std::make_shared<const Tree>(translated.tree);
  }
  if (translated.steps_newline) {
    auto grouped = std::make_shared<const re2::RE2>(translated.text, engine_options(true, memory));
    if (!grouped->ok() || grouped->NumberOfCapturingGroups() == 0) return unsupported();
    out.stepped_newline = std::move(grouped);
    auto open = std::make_shared<const re2::RE2>(translated.without_string_end, engine_options(false, memory));
    if (!open->ok()) return unsupported();
    out.without_string_end = std::move(open);
  }
  return out;
}

// Warming: each of the probe's texts but the random mixtures (whose states
// no answer needs) is scanned once to build the states it meets, and once
// more to measure the cost per byte of a scan with them built. Each scan is
// bounded as an answer's is; what it measures paces later scans and is
// never a verdict.
constexpr std::chrono::nanoseconds kWarmScanTime = std::chrono::milliseconds(50);
// The most the searches for groups run while warming.
constexpr std::chrono::nanoseconds kWarmGroupTime = std::chrono::milliseconds(200);
// The step of the windows of a pattern with no longest match while warming:
// its texts are searched a window at a time, as an answer longer than one
// of a scan's windows is.
constexpr std::size_t kWarmWindowStep = 256;

// A long run of the rule's own characters in random order (digits, for a
// rule of digit groups) meets states that the probe's few kilobytes of
// them do not: thousands, where a counted run follows a choice of pairs.
// The first answers holding such runs would build them and, costing far
// more per byte than warming measured, be taken for crafted ones and build
// them again in copies of their own, leaving the shared engines cold for
// the next. Warming builds them once on this much text, within its own
// time; it measures nothing there, since a rule whose mixtures build a
// state per byte is the crafted kind whose scans must be found past their
// estimate.
constexpr std::size_t kWarmMixtureBytes = 256 * 1024;

// `bytes` of the characters of a mixture's first draw, drawn afresh.
std::string fresh_mixture(const ProbeText& mixture, std::size_t bytes) {
  const std::string_view drawn = std::string_view(mixture.text).substr(0, mixture.measure_from);
  std::vector<std::string_view> characters;
  for (std::size_t i = 0; i < drawn.size();) {
    const std::size_t length = text::decode(drawn, i).length;
    characters.push_back(drawn.substr(i, length));
    i += length;
  }
  std::string out;
  if (characters.empty()) return out;
  out.reserve(bytes + 8);
  std::minstd_rand draw(1);
  while (out.size() < bytes) out += characters[draw() % characters.size()];
  if (mixture.text.ends_with('\n')) out += '\n';
  return out;
}

void warm(CompiledPattern& pattern, const std::vector<ProbeText>& texts) {
  GroupSearches groups;
  groups.deadline = thread_cpu_time() + kWarmGroupTime;
  double most_ns_per_byte = 0;
  const std::size_t step = pattern.longest_match ? kWindowStep : kWarmWindowStep;
  // First, so that the texts measured after it find their own states built
  // again should these have filled the engines' caches.
  for (const ProbeText& probe : texts) {
    if (probe.kind != ProbeText::Kind::Mixture) continue;
    MatchCounter counter;
    std::vector<Span> spans;
    WorkBudget budget(kWarmScanTime);
    scan_pattern(pattern, fresh_mixture(probe, kWarmMixtureBytes), counter, spans, budget, nullptr, step);
  }
  for (const ProbeText& probe : texts) {
    if (probe.kind == ProbeText::Kind::Mixture || probe.kind == ProbeText::Kind::Pair) continue;
    for (bool measures : {false, true}) {
      MatchCounter counter;
      std::vector<Span> spans;
      WorkBudget budget(kWarmScanTime);
      const std::chrono::nanoseconds before = thread_cpu_time();
      const bool whole = !scan_pattern(pattern, probe.text, counter, spans, budget, &groups, step);
      if (!measures || !whole) continue;
      const double took = static_cast<double>((thread_cpu_time() - before).count());
      const std::size_t read = std::max<std::size_t>(budget.read(), std::max<std::size_t>(probe.text.size(), 1));
      most_ns_per_byte = std::max(most_ns_per_byte, took / static_cast<double>(read));
    }
  }
  if (groups.measured) pattern.group_ns_per_byte = groups.most_ns_per_byte;
  pattern.ns_per_byte = most_ns_per_byte;
}

}  // namespace

common::Expected<CompiledPattern, std::string> compile(std::string_view expression) {
  auto translated = translate(expression);
  if (!translated) return common::unexpected(std::move(translated.error()));
  // The engine reads the rule within its size bound before its cost is judged.
  auto built = build_engines(*translated, kEngineMemory[0]);
  if (!built) return built;
  const std::vector<ProbeText> texts = probe_texts(*translated);
  const std::optional<Judgement> judged = judge(*translated, texts);
  if (!judged) {
    return common::unexpected("expression cannot be scanned within its work limit: " + std::string(expression));
  }
  if (judged->budget > 0) {
    built = build_engines(*translated, kEngineMemory[judged->budget]);
    if (!built) return built;
  }
  if (judged->candidates) {
    auto form = std::make_shared<const re2::RE2>(engine_text(*judged->candidates),
                                                 engine_options(false, kEngineMemory[judged->budget]));
    const std::optional<std::size_t> longest = longest_bytes(*judged->candidates);
    if (!form->ok() || !longest) return common::unexpected(std::string(kUnsupportedExpression));
    built->candidates = std::move(form);
    built->candidates_longest = *longest;
    if (const std::optional<RequiredPart> part = required_part(translated->tree)) {
      // The part has the rule's own budget: a word and a few items after it
      // make few states, but a part of digit pairs and a counted run
      // (\d{10}\b) builds as many over a long run of digits as the rule
      // does, and with a smaller cache it spent its searches resetting it.
      auto required = std::make_shared<const re2::RE2>(engine_text(part->form),
                                                       engine_options(false, kEngineMemory[judged->budget]));
      const std::optional<std::size_t> required_longest = longest_bytes(part->form);
      if (required->ok() && required_longest && required->ProgramSize() <= kMaxProgramInstructions) {
        built->required = std::move(required);
        built->required_longest = *required_longest;
        built->required_reach = part->reach;
      }
    }
  }
  warm(*built, texts);
  return built;
}

}  // namespace guardrails::detector
