// Web search citations over hostile model text, beside one plain pass over the
// same bytes (counting "[" characters): the scan must stay a small constant
// times that pass, however the brackets are arranged.

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "web_search/citations.h"

namespace {

constexpr std::size_t kTextBytes = 1'600'000;

std::vector<web_search::WebSearchSource> sources() {
  return {{"https://a.example/page", "A"}, {"https://b.example/page", "B"}, {"https://c.example/page", "C"}};
}

// "[[[...[]": every "[" is followed by the same far "]".
const std::string kOpenBrackets = std::string(kTextBytes - 1, '[') + "]";
// "[1,1,1,...]": one marker naming one source over and over.
const std::string kRepeatedNumbers = "[" + [] {
  std::string s;
  while (s.size() < kTextBytes) s += "1,";
  return s;
}() + "1]";
// Ordinary prose with a marker every sentence.
const std::string kProse = [] {
  std::string s;
  while (s.size() < kTextBytes) s += "The quick brown fox jumps over the lazy dog [2]. ";
  return s;
}();

void BM_Baseline_CountBrackets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::count(kOpenBrackets.begin(), kOpenBrackets.end(), '['));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextBytes));
}
BENCHMARK(BM_Baseline_CountBrackets);

void run(benchmark::State& state, const std::string& text) {
  const auto list = sources();
  std::size_t citations = 0;
  for (auto _ : state) {
    auto out = web_search::url_citations(text, list, true);
    citations = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["citations"] = static_cast<double>(citations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Project_OpenBrackets(benchmark::State& state) { run(state, kOpenBrackets); }
BENCHMARK(BM_Project_OpenBrackets);

void BM_Project_RepeatedNumbers(benchmark::State& state) { run(state, kRepeatedNumbers); }
BENCHMARK(BM_Project_RepeatedNumbers);

void BM_Project_ProseWithMarkers(benchmark::State& state) { run(state, kProse); }
BENCHMARK(BM_Project_ProseWithMarkers);

}  // namespace

BENCHMARK_MAIN();
