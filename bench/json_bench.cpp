// The JSON layer on a typical provider chunk, beside Boost.JSON's own parse
// and serialize of the same bytes in the same run: track the ratio.

#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

const std::string kChunk =
    R"({"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
    R"("delta":{"content":" the quick brown fox jumps over the lazy dog \u00e9\n"},"logprobs":null,)"
    R"("finish_reason":null}],"usage":{"prompt_tokens":1234,"completion_tokens":56,"total_tokens":1290,)"
    R"("prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":0}}})";

// The parsed value and the output string both die within each pass, so freeing them is timed too,
// as in the Boost.JSON counterpart.
void BM_Project_ParseWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto v = jsonio::parse(kChunk);
    std::string out = jsonio::compact_json(*v);
    benchmark::DoNotOptimize(out);
  }
  // Counts input bytes, not written ones, so both round trips share one denominator even if their
  // outputs differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk.size()));
}
BENCHMARK(BM_Project_ParseWrite);

void BM_Baseline_BoostJsonParseSerialize(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(kChunk);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk.size()));
}
BENCHMARK(BM_Baseline_BoostJsonParseSerialize);

void BM_Project_ParseOnly(benchmark::State& state) {
  // No byte count is set here or in the two benchmarks below, so they report time without
  // throughput.
  for (auto _ : state) benchmark::DoNotOptimize(jsonio::parse(kChunk));
}
BENCHMARK(BM_Project_ParseOnly);

void BM_Project_WriteOnly(benchmark::State& state) {
  // Parsed once before the loop, which leaves only the writing timed.
  auto v = jsonio::parse(kChunk);
  for (auto _ : state) benchmark::DoNotOptimize(jsonio::compact_json(*v));
}
BENCHMARK(BM_Project_WriteOnly);

void BM_Project_ByteCount(benchmark::State& state) {
  auto v = jsonio::parse(kChunk);
  for (auto _ : state) benchmark::DoNotOptimize(jsonio::compact_json_size(*v));
}
BENCHMARK(BM_Project_ByteCount);

}  // namespace

BENCHMARK_MAIN();
