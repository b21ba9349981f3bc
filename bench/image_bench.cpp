// Inline image validation of hostile images at the decode bounds, beside the
// validation of one still GIF frame of the largest size (the baseline): each
// bounded case must stay a small multiple of it however many frames or scans
// the file holds. The PNG case also reports the peak memory the validation
// adds, measured in a child process (resident_mb, virtual_mb).

#include <string>

#include <benchmark/benchmark.h>

#include "common/base64.h"
#include "image_output/image.h"
#include "support/child_peak.h"
#include "support/image_samples.h"

namespace {

namespace ts = testing_support;

void validate(benchmark::State& state, const char* type, const std::string& bytes) {
  const std::string text = common::base64_encode(bytes);
  bool passed = false;
  for (auto _ : state) {
    image_output::DecodeBudget budget;
    auto url = image_output::inline_image(type, text, budget);
    passed = url.has_value();
    benchmark::DoNotOptimize(url);
  }
  state.counters["passed"] = passed ? 1 : 0;
  state.counters["input_kb"] = static_cast<double>(bytes.size()) / 1024;
  const ts::MemoryPeak peak = ts::added_peak([&] {
    image_output::DecodeBudget budget;
    (void)image_output::inline_image(type, text, budget);
  });
  state.counters["resident_mb"] = static_cast<double>(peak.resident_kb) / 1024;
  state.counters["virtual_mb"] = static_cast<double>(peak.virtual_kb) / 1024;
}

void BM_Baseline_GifOneLargestFrame(benchmark::State& state) {
  static const std::string gif = ts::gif_constant_frames(4096, 4096, 1);
  validate(state, "image/gif", gif);
}
BENCHMARK(BM_Baseline_GifOneLargestFrame)->Unit(benchmark::kMillisecond);

// Exactly the pixel bound: passes.
void BM_Project_GifFramesAtPixelBound(benchmark::State& state) {
  static const std::string gif = ts::gif_constant_frames(4096, 4096, 4);
  validate(state, "image/gif", gif);
}
BENCHMARK(BM_Project_GifFramesAtPixelBound)->Unit(benchmark::kMillisecond);

// Forty frames of the largest size: refused at the fifth.
void BM_Project_GifFortyLargestFrames(benchmark::State& state) {
  static const std::string gif = ts::gif_constant_frames(4096, 4096, 40);
  validate(state, "image/gif", gif);
}
BENCHMARK(BM_Project_GifFortyLargestFrames)->Unit(benchmark::kMillisecond);

// As many one-pixel frames as the input limit holds: each frame costs the
// decoder a record of its own, whatever its pixels.
void BM_Project_GifTinyFrames(benchmark::State& state) {
  static const std::string gif = ts::gif_constant_frames(1, 1, 800'000);
  validate(state, "image/gif", gif);
}
BENCHMARK(BM_Project_GifTinyFrames)->Unit(benchmark::kMillisecond);

// Three hundred whole-canvas frames of a few bytes each: refused at the fifth.
void BM_Project_WebpThreeHundredFrames(benchmark::State& state) {
  static const std::string webp = ts::animated_webp_constant(4096, 4096, 300);
  validate(state, "image/webp", webp);
}
BENCHMARK(BM_Project_WebpThreeHundredFrames)->Unit(benchmark::kMillisecond);

// As many one-pixel frames as the input limit holds.
void BM_Project_WebpTinyFrames(benchmark::State& state) {
  static const std::string webp = ts::animated_webp_constant(1, 1, 230'000);
  validate(state, "image/webp", webp);
}
BENCHMARK(BM_Project_WebpTinyFrames)->Unit(benchmark::kMillisecond);

// A valid progressive JPEG with as many scans as allowed, as large as its
// coefficients fit the allocation limit: passes.
void BM_Project_JpegScansAtBound(benchmark::State& state) {
  static const std::string jpeg = ts::progressive_jpeg(5632, 5632, image_output::kMaxJpegScans);
  validate(state, "image/jpeg", jpeg);
}
BENCHMARK(BM_Project_JpegScansAtBound)->Unit(benchmark::kMillisecond);

// One scan of the largest image written as often as the input limit allows
// (800 times): refused past the scan bound.
void BM_Project_JpegScanRepeated(benchmark::State& state) {
  static const std::string jpeg = ts::repeat_jpeg_scan(ts::progressive_jpeg(4096, 4096, 2), 1, 800);
  validate(state, "image/jpeg", jpeg);
}
BENCHMARK(BM_Project_JpegScanRepeated)->Unit(benchmark::kMillisecond);

// Eight text chunks that inflate to 48 MiB each: passes, keeping none.
void BM_Project_PngTextChunks(benchmark::State& state) {
  static const std::string png = ts::png_with_text(8, 48u << 20);
  validate(state, "image/png", png);
}
BENCHMARK(BM_Project_PngTextChunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
