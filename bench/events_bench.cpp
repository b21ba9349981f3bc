// Per-chunk work of the event helpers, beside the least any accumulator must
// do with the same fragments (append them to one string): track the ratio.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "events/tool_accumulator.h"
#include "stop_sequences/guard.h"

namespace {

// A tool call's argument text streamed in provider-sized fragments.
std::vector<std::string> fragments() {
  // The joined text is 141 bytes, so cutting every 7 gives 21 fragments, the last just the closing
  // brace. The two escaped quotes begin at offsets 21 and 28, so each opens a fragment and neither
  // is split; another step or text shifts that.
  std::string args = R"({"query":"weather in \"Paris\" today","units":"metric","days":[1,2,3],)"
                     R"("options":{"detail":"high","lang":"fr","include":["wind","rain","uv"]}})";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); i += 7) out.push_back(args.substr(i, 7));
  return out;
}

// Cut once during static initialization, so no timed loop pays for the splitting.
const std::vector<std::string> kFragments = fragments();

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const std::string& f : kFragments) n += f.size();
  return n;
}

void BM_Baseline_AppendFragments(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh string on each pass keeps the cost of growing from empty in the baseline.
    std::string s;
    for (const std::string& f : kFragments) s.append(f);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_Baseline_AppendFragments);

void BM_Project_ToolArgumentsPush(benchmark::State& state) {
  for (auto _ : state) {
    events::ToolAccumulator a;
    for (const std::string& f : kFragments) benchmark::DoNotOptimize(a.push_arguments(f));
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_Project_ToolArgumentsPush);

void BM_Project_StopSequenceGuard(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the loop, so construction is timed along with the pushes. No fragment contains
    // '<' or a newline, the first characters of the two sequences, so neither sequence can match.
    auto guard = *stop_sequences::StopSequenceGuard::make({"</answer>", "\n\nHuman:"});
    for (const std::string& f : kFragments) {
      benchmark::DoNotOptimize(guard.push_text(stop_sequences::TextTarget::plain(), f));
    }
    benchmark::DoNotOptimize(guard.flush());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_Project_StopSequenceGuard);

}  // namespace

BENCHMARK_MAIN();
