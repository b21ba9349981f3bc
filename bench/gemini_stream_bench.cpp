// The Gemini generate-content stream: SSE decoding and normalizing of a
// long stream beside a Boost.JSON parse of the same frames.

#include "stream_bench.h"

namespace {

std::vector<std::string> g_datas;
const std::string g_body = stream_bench::gemini_body(g_datas);

void BM_Project_GeminiStream(benchmark::State& state) {
  stream_bench::decode_and_normalize(state, dialects::Dialect::gemini_generate_content, g_body);
}
BENCHMARK(BM_Project_GeminiStream);

void BM_Baseline_GeminiBoostJsonParse(benchmark::State& state) {
  stream_bench::parse_only(state, g_datas, g_body.size());
}
BENCHMARK(BM_Baseline_GeminiBoostJsonParse);

}  // namespace

BENCHMARK_MAIN();
