// A hidden-reasoning stream captured in 4-byte deltas, at 1 MiB and 4 MiB,
// beside the same deltas appended to a plain string in the same run. The
// time per byte of the capture should stay flat from 1 MiB to 4 MiB (linear
// growth) and within a small factor of the baseline: track both ratios.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "capture/collector/collector.h"

namespace {

constexpr std::size_t kDelta = 4;

capture::collector::Configuration configuration() {
  capture::collector::Configuration c;
  c.delivery = {16, 64 * 1024 * 1024, 1024 * 1024};
  c.maximum_pending_records = 16;
  c.maximum_pending_bytes = 64 * 1024 * 1024;
  c.maximum_request_bytes = 1024 * 1024;
  c.maximum_response_bytes = 4 * 1024 * 1024;
  c.ttl_seconds = 3600;
  return c;
}

capture::record::Request request() {
  capture::record::Request r;
  r.request_id = "req-bench";
  r.scope = {"org", "ident", "app"};
  r.protocol = capture::record::Protocol::chat_completions;
  r.context = std::make_shared<const boost::json::value>(
      boost::json::object{{"schema_version", 1}, {"request", boost::json::object{}}});
  return r;
}

void BM_Project_CaptureReasoningStream(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const std::string delta(kDelta, 'r');
  for (auto _ : state) {
    state.PauseTiming();
    capture::collector::Collector::Parts parts;
    parts.configuration = configuration();
    capture::collector::Collector collector(std::move(parts));
    collector.begin(request());
    state.ResumeTiming();
    for (std::size_t n = 0; n < total; n += kDelta) collector.reasoning("req-bench", delta);
    benchmark::DoNotOptimize(collector.pending("req-bench"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Project_CaptureReasoningStream)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_Baseline_AppendToString(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const std::string delta(kDelta, 'r');
  for (auto _ : state) {
    std::string text;
    for (std::size_t n = 0; n < total; n += kDelta) text.append(delta);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Baseline_AppendToString)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
