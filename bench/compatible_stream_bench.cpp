// The OpenAI-compatible chat-chunk stream: SSE decoding and normalizing of a
// long stream beside a Boost.JSON parse of the same frames.

#include "stream_bench.h"

namespace {

std::vector<std::string> g_datas;
const std::string g_body = stream_bench::compatible_body(g_datas);

void BM_Project_CompatibleStream(benchmark::State& state) {
  stream_bench::decode_and_normalize(state, dialects::Dialect::openai_compatible, g_body);
}
BENCHMARK(BM_Project_CompatibleStream);

void BM_Baseline_CompatibleBoostJsonParse(benchmark::State& state) {
  stream_bench::parse_only(state, g_datas, g_body.size());
}
BENCHMARK(BM_Baseline_CompatibleBoostJsonParse);

}  // namespace

BENCHMARK_MAIN();
