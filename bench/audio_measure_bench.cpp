// Measuring the duration of transcription uploads: an honest 1 MB MP4 (the
// baseline) beside honest uploads at the route's size limit and the worst
// cases found against the measurement, each reporting the peak memory it
// adds and its CPU time, measured in a child process (resident_mb,
// cpu_ms), and whether it was measured.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_upload/measure.h"
#include "support/audio_files.h"
#include "support/child_peak.h"
#include "support/mp4_files.h"

namespace {

namespace ts = testing_support;
using namespace testing_support::mp4;

constexpr std::uint64_t kFourHours = 14'400'000;

void measure(benchmark::State& state, const std::string& bytes, const char* hint) {
  bool measured = false;
  for (auto _ : state) {
    auto milli = audio_upload::measure_upload(bytes, hint, kFourHours);
    measured = milli.has_value();
    benchmark::DoNotOptimize(milli);
  }
  state.counters["measured"] = measured ? 1 : 0;
  state.counters["input_mb"] = static_cast<double>(bytes.size()) / (1024 * 1024);
  const ts::MemoryPeak peak = ts::added_peak([&] { (void)audio_upload::measure_upload(bytes, hint, kFourHours); });
  state.counters["resident_mb"] = static_cast<double>(peak.resident_kb) / 1024;
  state.counters["cpu_ms"] = static_cast<double>(peak.cpu_ms);
}

// AAC-LC frames of `size` bytes filling about `bytes` bytes: silent frames
// padded with fill elements, each read to its end; one-byte samples are
// blocks of ID_END alone.
std::string aac_mp4(std::size_t bytes, std::uint32_t size) {
  const auto samples = static_cast<std::uint32_t>(bytes / size);
  return mp4_movie({{.samples = samples, .size = size, .config = kLc48k}}, std::size_t{samples} * size, "",
                   size >= 4 ? filled_frame(size) : kEmptyBlock);
}

std::string opus_mp4(std::size_t packets) {
  const SoundTrack track{.fourcc = "Opus", .samples = static_cast<std::uint32_t>(packets), .size = 3, .config = ""};
  return mp4_movie({track}, packets * 3, "", ts::audio::kShortOpusPacket);
}

void BM_Baseline_Mp4Aac1MB(benchmark::State& state) {
  static const std::string file = aac_mp4(1'000'000, 200);
  measure(state, file, "m4a");
}
BENCHMARK(BM_Baseline_Mp4Aac1MB)->Unit(benchmark::kMillisecond);

// 26 MB of AAC at 128 kbit/s (27 minutes).
void BM_Project_Mp4Aac26MB(benchmark::State& state) {
  static const std::string file = aac_mp4(26'000'000, 341);
  measure(state, file, "m4a");
}
BENCHMARK(BM_Project_Mp4Aac26MB)->Unit(benchmark::kMillisecond);

// The most samples an honest MP4 holds at the route's limit: four hours of
// 2.5 ms Opus packets, 5.76 M samples in 17 MB.
void BM_Project_Mp4OpusFourHoursShortPackets(benchmark::State& state) {
  static const std::string file = opus_mp4(4 * ts::audio::kPacketsAnHour);
  measure(state, file, "m4a");
}
BENCHMARK(BM_Project_Mp4OpusFourHoursShortPackets)->Unit(benchmark::kMillisecond);

// 26 MB of 16 tracks over one region of 325,000 one-byte samples, each
// edit list playing it four times: the container reader's index took 535 MiB.
void BM_Project_Mp4SixteenTracksFourEdits26MB(benchmark::State& state) {
  static const std::string file = tracks_over_one_region(16, 325'000, 4, 26'000'000);
  measure(state, file, "m4a");
}
BENCHMARK(BM_Project_Mp4SixteenTracksFourEdits26MB)->Unit(benchmark::kMillisecond);

// 26 MB of one-byte samples, every one a sample of the sound track.
void BM_Project_Mp4OneByteSamples26MB(benchmark::State& state) {
  static const std::string file = aac_mp4(26'000'000, 1);
  measure(state, file, "m4a");
}
BENCHMARK(BM_Project_Mp4OneByteSamples26MB)->Unit(benchmark::kMillisecond);

// 26 MB of raw blocks whose every bit is a Huffman code: scale factors of
// intensity-stereo bands in eight short windows, 0 and 100 in turn, ten
// blocks a sample. The most codes a byte the block reader meets.
void BM_Project_Mp4AacScaleFactorBlocks26MB(benchmark::State& state) {
  static const std::string file = [] {
    const std::string block = intensity_scale_factor_block();
    const std::string ten = repeated(block, 10 * block.size());
    const auto samples = static_cast<std::uint32_t>(26'000'000 / ten.size());
    return mp4_movie({{.samples = samples, .size = static_cast<std::uint32_t>(ten.size()), .config = kLc48k}},
                     std::size_t{samples} * ten.size(), "", ten);
  }();
  measure(state, file, "m4a");
}
BENCHMARK(BM_Project_Mp4AacScaleFactorBlocks26MB)->Unit(benchmark::kMillisecond);

// A 28-byte data reference before the file type, then 32 tracks declaring
// 1,390,000 one-byte samples each: through the container reader, 1 GiB.
void BM_Project_Mp4BoxBeforeFileType32Tracks(benchmark::State& state) {
  static const std::string file = [] {
    std::vector<SoundTrack> tracks;
    for (std::uint32_t id = 1; id <= 32; ++id) {
      tracks.push_back({.samples = 1'390'000, .size = 1, .config = kLc48k, .id = id});
    }
    const std::string dref =
        box("dref", std::string("\0\0\0\0\0\0\0\x01", 8) + box("url ", std::string("\0\0\0\x01", 4)));
    return dref + mp4_movie(tracks, 0);
  }();
  measure(state, file, "m4a");
}
BENCHMARK(BM_Project_Mp4BoxBeforeFileType32Tracks)->Unit(benchmark::kMillisecond);

// An hour of 2.5 ms Opus packets in the containers the reader opens: the
// honest uploads with the most packets a byte (its CPU budget's measure).
void BM_Project_OggOpusHourShortPackets(benchmark::State& state) {
  static const std::string file = ts::audio::short_packet_ogg(ts::audio::kPacketsAnHour);
  measure(state, file, "ogg");
}
BENCHMARK(BM_Project_OggOpusHourShortPackets)->Unit(benchmark::kMillisecond);

void BM_Project_WebmOpusHourShortPackets(benchmark::State& state) {
  static const std::string file = ts::audio::short_packet_webm(ts::audio::kPacketsAnHour);
  measure(state, file, "webm");
}
BENCHMARK(BM_Project_WebmOpusHourShortPackets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
