// Audio duration measurement on containers written byte by byte (WAVE, MPEG
// audio and FLAC here, Ogg and Matroska from support/audio_files.h, ISO-MP4
// from support/mp4_files.h), the Opus packet rule, and hostile inputs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "audio_upload/aac_packets.h"
#include "audio_upload/flac_frames.h"
#include "audio_upload/measure.h"
#include "audio_upload/reader_view.h"
#include "support/audio_files.h"
#include "support/child_peak.h"
#include "support/mp4_files.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support::mp4;
using namespace testing_support::audio;

// The route's limit: four hours.
constexpr std::uint64_t kFourHours = 14'400'000;

std::optional<std::uint64_t> measure_upload(std::string bytes, std::string_view hint) {
  return audio_upload::measure_upload(std::move(bytes), hint, kFourHours);
}

// The least CPU time a child spends on `work` over three runs: a run a
// busy moment of the machine slowed counts for nothing.
long least_cpu_ms(const std::function<void()>& work) {
  long least = testing_support::added_peak(work).cpu_ms;
  for (int run = 1; run < 3; ++run) least = std::min(least, testing_support::added_peak(work).cpu_ms);
  return least;
}

// The CPU time of measuring an honest MP4 as long as `bytes` (rounded up
// to whole MiB, so that it is measurable), once for each length: a sound
// track of one-byte AAC samples, the most packets a byte can hold, each
// read through the block reader.
long honest_mp4_cpu_ms(std::size_t bytes) {
  static std::map<std::size_t, long> measured;
  const std::size_t mebibytes = bytes / (1024 * 1024) + 1;
  auto [at, fresh] = measured.try_emplace(mebibytes, 0);
  if (fresh) {
    const std::string honest = tracks_over_one_region(1, static_cast<std::uint32_t>(mebibytes * 1024 * 1024));
    at->second = least_cpu_ms([&] { (void)audio_upload::measure_upload(honest, "m4a", kFourHours); });
  }
  return at->second;
}

// Measuring `bytes` as an MP4 (or what `hint` names) takes a few MiB, and
// less than twice the CPU time an honest MP4 as long takes in the same run.
// A hostile file is held to what an honest upload of its size costs on the
// same machine, not to a time of its own: a slow or busy machine slows both
// alike, and work that grows faster than the bytes still fails.
void expect_within_an_honest_mp4s_cost(const std::string& name, std::string_view bytes,
                                       std::string_view hint = "m4a") {
  if (testing_support::kInstrumented) return;
  auto measure = [&] { (void)audio_upload::measure_upload(bytes, hint, kFourHours); };
  EXPECT_LT(testing_support::added_peak(measure).resident_kb, 16 * 1024) << name;
  const long spent = least_cpu_ms(measure);
  const long honest = honest_mp4_cpu_ms(bytes.size());
  EXPECT_LT(spent, 2 * honest) << name << ": " << spent << " ms, an honest MP4 as long " << honest << " ms";
}

struct WavFormat {
  std::uint16_t tag = 1;  // PCM
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
  std::uint16_t bits = 16;
};

// A RIFF/WAVE file of `frames` sample frames; `declared` overrides the data
// chunk's size field.
std::string wav(std::uint32_t frames, WavFormat f = {},
                std::optional<std::uint32_t> declared = std::nullopt) {
  std::uint32_t align = f.channels * f.bits / 8;
  std::string data(static_cast<std::size_t>(frames) * align, '\x01');
  std::string out = "RIFF";
  le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, f.tag, 2);
  le(out, f.channels, 2);
  le(out, f.rate, 4);
  le(out, f.rate * align, 4);
  le(out, align, 2);
  le(out, f.bits, 2);
  out += "data";
  le(out, declared.value_or(static_cast<std::uint32_t>(data.size())), 4);
  return out + data;
}

TEST(AudioMeasure, WaveIsCountedByTimeBase) {
  // 125,000 ns per frame at 8 kHz: 12,000 frames are 1,500 ms whatever the
  // packet size the reader picks.
  EXPECT_EQ(measure_upload(wav(12000), "wav"), 1500u);
  EXPECT_EQ(measure_upload(wav(12000), ""), 1500u);
  EXPECT_EQ(measure_upload(wav(12000), "mp3"), 1500u);
  // At 44.1 kHz no packet (682 frames here) is a whole number of
  // nanoseconds: the sum is exact and only the total is rounded down.
  struct Row {
    std::uint32_t frames;
    WavFormat format;
    std::optional<std::uint64_t> milli;
  };
  const Row exact[] = {
      {44100, {1, 2, 44100, 24}, 1000u},
      {88200, {1, 1, 44100, 16}, 2000u},
      {88199, {1, 1, 44100, 16}, 1999u},
      {44, {1, 1, 44100, 16}, std::nullopt},
      {45, {1, 1, 44100, 16}, 1u},
      {22050 * 3, {3, 2, 22050, 32}, 3000u},
  };
  for (const Row& row : exact) {
    EXPECT_EQ(measure_upload(wav(row.frames, row.format), "wav"), row.milli) << row.frames;
  }
  // Unsigned 8-bit, 7 frames at 8 kHz: 0.875 ms rounds down to nothing.
  EXPECT_EQ(measure_upload(wav(7, {1, 1, 8000, 8}), "wav"), std::nullopt);
  EXPECT_EQ(measure_upload(wav(8, {1, 1, 8000, 8}), "wav"), 1u);
  // A-law is counted; IMA ADPCM (tag 0x11) is not a listed codec.
  EXPECT_EQ(measure_upload(wav(16000, {6, 1, 8000, 8}), "wav"), 2000u);
  EXPECT_EQ(measure_upload(wav(16000, {0x11, 1, 8000, 4}), "wav"), std::nullopt);
}

TEST(AudioMeasure, OggOpusIsCountedFromEachPacket) {
  // TOC 0xFC: configuration 31, 20 ms, one frame.
  EXPECT_EQ(measure_upload(ogg_opus(500), "ogg"), 10000u);
  EXPECT_EQ(measure_upload(ogg_opus(500), "audio"), 10000u);
  // Code 3 with six 20 ms SILK frames is 120 ms; seven is refused.
  EXPECT_EQ(measure_upload(ogg_opus(10, std::string("\x0B\x06\x00", 3)), "ogg"), 1200u);
  EXPECT_EQ(measure_upload(ogg_opus(10, std::string("\x0B\x07\x00", 3)), "ogg"), std::nullopt);
}

std::string mpeg_audio(int frames, char layer_byte);


TEST(AudioMeasure, Mp4) {
  // One AAC frame a packet, 1,024 samples at the core rate: 48 packets at
  // 48 kHz are exactly 1,024 ms.
  EXPECT_EQ(measure_upload(mp4("mp4a", 48, 6, 48000, kLc48k), "m4a"), 1024u);
  EXPECT_EQ(measure_upload(mp4("mp4a", 48, 6, 44100, kLc44k), "mp4"), 1114u);
  // An edit list that cuts the encoder's priming frame: that frame is free.
  EXPECT_EQ(measure_upload(mp4("mp4a", 49, 6, 48000, kLc48k, 1024), "m4a"), 1024u);
  // An edit list that keeps only the last frames frees no more than the
  // priming's four leading frames: the rest of the track is counted.
  EXPECT_EQ(measure_upload(mp4("mp4a", 480, 6, 48000, kLc48k, 470 * 1024), "m4a"), 476u * 1024u / 48u);
  // Without its config an AAC track says nothing of its frames.
  EXPECT_EQ(measure_upload(mp4("mp4a", 48, 6), "m4a"), std::nullopt);
  // MP3 inside MP4 is not measured.
  EXPECT_EQ(measure_upload(mp4(".mp3", 24, 417), "mp4"), std::nullopt);
}


// The frames an MP4 holds are those its size table counts, in the bytes the
// file holds: a time table that counts fewer or more, or tables that run
// past the end of the file, leave it unmeasured. The tree is read by its
// structure, so tags and pictures hold what they like; a box the reader
// acts on stands only where an honest file puts it; samples in all (each
// edit replaying them, every fragment) are held to the bytes; and the
// layouts the reader spends memory or CPU on out of all proportion are
// answered within a bound, asserted in a forked child.
TEST(AudioMeasure, Mp4TablesAreHeldToTheFile) {
  // 700,000 six-byte frames (over four hours) that the time table calls one,
  // an edit keeping that one frame's 21 ms; and the same without the edit.
  const std::string one_timed = mp4("mp4a", 700'000, 6, 48000, kLc48k, 0, 1);
  const std::string one_timed_no_edit = mp4("mp4a", 700'000, 6, 48000, kLc48k, std::nullopt, 1);
  // One-byte frames with the media data cut to ten bytes.
  auto cut = [](std::uint32_t frames) {
    std::string whole = mp4("mp4a", frames, 1, 48000, kLc48k);
    return whole.substr(0, whole.size() - frames + 10);
  };
  const std::string hundred = mp4("mp4a", 100, 1, 48000, kLc48k);
  const std::string honest = mp4("mp4a", 48, 6, 48000, kLc48k);
  auto with_movie_extra = [](const std::string& extra) {
    return mp4("mp4a", 48, 6, 48000, kLc48k, std::nullopt, std::nullopt, extra);
  };
  // A QuickTime comment straight in the user data, closed by four zero bytes.
  std::string comment;
  be(comment, 27, 2);
  be(comment, 0, 2);
  comment += "see the postcode on page 2";
  comment.pop_back();
  const std::string quicktime_comment = box("udta", box("\xA9" "cmt", comment) + std::string(4, '\0'));
  // The reader takes a free box that opens with a movie header for the
  // movie only when the file has no other; unread here, it is not measured.
  std::string movie_renamed_free = honest;
  movie_renamed_free.replace(movie_renamed_free.find("moov"), 4, "free");
  const std::string movie_in_free = honest + box("free", box_of(honest, "mvhd"));
  struct Row {
    std::string name;
    std::string bytes;
    std::optional<std::uint64_t> milli;
    bool bounded = false;  // measured again in a child, its CPU time and memory bounded
  };
  std::vector<Row> rows = {
      {"honest", honest, 1024u},
      {"time table of one frame, edit keeping it", one_timed, std::nullopt},
      {"time table of one frame, no edit", one_timed_no_edit, std::nullopt},
      {"time table one frame short", mp4("mp4a", 48, 6, 48000, kLc48k, std::nullopt, 47), std::nullopt},
      {"time table one frame long", mp4("mp4a", 48, 6, 48000, kLc48k, std::nullopt, 49), std::nullopt},
      {"a second size table", with_movie_extra(box("stsz", std::string(12, '\0'))), std::nullopt},
      {"a time table after the media", honest + box("stts", std::string(8, '\0')), std::nullopt},
      // At the end of the file: the last frame's byte present, then not.
      {"frames up to the last byte", hundred, 100u * 1024u / 48u},
      {"last frame one byte past the end", hundred.substr(0, hundred.size() - 1), std::nullopt},
      {"100,000 frames in ten bytes", cut(100'000), std::nullopt},
      {"5,000,000 frames in ten bytes", cut(5'000'000), std::nullopt, true},
      {"opus", mp4("Opus", 500, 3, 48000), 10'000u},
      {"opus, edit keeping the tail", mp4("Opus", 500, 3, 48000, "", 490 * 1024), 10'000u},
      // Fragments carry their own sample counts, each packet read.
      {"fragmented", fragmented_mp4(48, 6), 1024u},
      {"95 fragments of one frame", fragmented_mp4(1, 6, {.count = 95}), 95u * 1024u / 48u},
      // Tags and pictures are not searched for table names.
      {"a title and a comment", with_movie_extra(user_data(tag("\xA9" "nam", 1, "Costco earnings call") +
                                                            tag("\xA9" "cmt", 1, "postcode, Westcott"))),
       1024u},
      {"a QuickTime comment", with_movie_extra(quicktime_comment), 1024u},
      {"tags after the media", honest + user_data(tag("\xA9" "lyr", 1, "stts stsz stz2 stsc stco co64")), 1024u},
      // Boxes the reader acts on, where no honest file puts them.
      {"a size table among the tags", with_movie_extra(box("udta", box("stsz", std::string(12, '\0')))),
       std::nullopt},
      {"a track header at the top level", honest + box_of(honest, "tkhd"), std::nullopt},
      {"a track at the top level", honest + box_of(honest, "trak"), std::nullopt},
      {"a second movie", honest + box_of(honest, "moov"), std::nullopt},
      {"an old movie left in a free box", movie_in_free, 1024u},
      {"the movie renamed a free box", movie_renamed_free, std::nullopt},
      {"fragments of a track the movie lacks", fragmented_mp4(1, 6, {.count = 4, .track = 2}), std::nullopt},
      // Where a decoder may read a fragment's samples from other bytes than
      // the format puts them in: a second run without its data offset
      // (which a decoder reads from the base), fragments whose track has
      // no defaults (whose runs a decoder gives the track fragment before)
      // or whose defaults name a sample description the track lacks (runs
      // a decoder skips), a movie fragment whose 64-bit size moves the
      // start a decoder counts from.
      {"a second run without its data offset", fragmented_mp4(48, 6, {.split_run = true}), std::nullopt},
      {"fragments without the track's defaults", fragmented_mp4(48, 6, {.defaults = false}), std::nullopt},
      {"defaults naming a second sample description", fragmented_mp4(48, 6, {.description = 2}), std::nullopt},
      {"a movie fragment of a 64-bit size", fragmented_mp4(48, 6, {.wide_head = true}), std::nullopt},
      {"a fragment before the movie", box_of(fragmented_mp4(1, 6), "moof") + fragmented_mp4(1, 6), std::nullopt},
      {"fragments without the movie's word for them", honest + box_of(fragmented_mp4(1, 6), "moof"),
       std::nullopt},
      // 21 KB whose media data stands in top-level tracks: the reader spent
      // 0.35 s of CPU on each fragment.
      {"media data wrapped in a top-level track", fragmented_mp4(1, 6, {.count = 95, .wrapper = "trak"}),
       std::nullopt, true},
      {"media data wrapped in user data", fragmented_mp4(1, 6, {.count = 95, .wrapper = "udta"}), std::nullopt, true},
      // A segment index names fragments the file holds; each fragment the
      // reader reads, it looks through the index's entries again.
      {"95 fragments and their index", fragmented_mp4(1, 6, {.count = 95, .indexed = 95}), 95u * 1024u / 48u},
      // Each track of a presentation for streaming indexes its own fragments.
      {"95 fragments indexed for two streams", fragmented_mp4(1, 6, {.count = 95, .indexed = 95, .indexed_streams = 2}),
       95u * 1024u / 48u},
      {"an index naming 96 fragments beside 95", fragmented_mp4(1, 6, {.count = 95, .indexed = 96}), std::nullopt},
      {"95 fragments indexed for 17 streams",
       fragmented_mp4(1, 6, {.count = 95, .indexed = 95, .indexed_streams = 17}), std::nullopt},
      {"an index naming 131,070 fragments beside 2,000",
       fragmented_mp4(1, 6, {.count = 2'000, .indexed = 131'070}), std::nullopt, true},
      // Samples in all are held to the bytes: 100,000 one-byte samples that
      // a picture track shares with the sound, or fifteen, or 63.
      {"one track over one region", tracks_over_one_region(1, 100'000), 100'000u * 1024u / 48u},
      {"2 tracks over one region", tracks_over_one_region(2, 100'000), std::nullopt, true},
      {"16 tracks over one region", tracks_over_one_region(16, 100'000), std::nullopt, true},
      {"64 tracks over one region", tracks_over_one_region(64, 100'000), std::nullopt, true},
      {"64 fragments declaring 1.3 M samples each", fragmented_mp4(1, 6, {.count = 64, .declared = 1'300'000}),
       std::nullopt, true},
      // An edit listed six times plays the 48 frames six times over, and
      // they are counted six times. Listed 50 times, it plays more samples
      // than the file has bytes.
      {"an edit listed six times", mp4_movie({{.config = kLc48k, .media_time = 0, .edits = 6}}, 48 * 6), 6u * 1024u},
      {"an edit listed 50 times", mp4_movie({{.config = kLc48k, .media_time = 0, .edits = 50}}, 48 * 6),
       std::nullopt},
  };
  for (std::string_view table : {"stts", "stsz", "stz2", "stsc", "stco", "co64"}) {
    const std::string title = "A talk on " + std::string(table);
    rows.push_back({"a title holding " + std::string(table),
                    with_movie_extra(user_data(tag("\xA9" "nam", 1, title))), 1024u});
    rows.push_back({"a picture holding " + std::string(table),
                    with_movie_extra(user_data(cover_holding(table))), 1024u});
  }
  for (const Row& row : rows) {
    EXPECT_EQ(measure_upload(row.bytes, "m4a"), row.milli) << row.name;
    if (row.bounded) expect_within_an_honest_mp4s_cost(row.name, row.bytes);
  }
}

// The duration of an MP4 is what a decoder plays. Every track whose sample
// entry names an audio codec is audio, whatever its handler says, so a
// second one hidden under another handler leaves the file unmeasured, as
// two sound tracks do. An edit list plays each edit's span of the media:
// edits that replay it are counted each time (and a count past the four
// hours is refused by the route, as any is).
TEST(AudioMeasure, Mp4IsMeasuredAsADecoderPlaysIt) {
  // A second of AAC, and ten minutes (28,125 frames at 48 kHz).
  const SoundTrack second{.samples = 48, .config = kLc48k};
  auto beside = [&](const char* fourcc, const char* handler, const std::string& config = kLc48k) {
    return mp4_movie({second, {.fourcc = fourcc, .samples = 28'125, .config = config, .id = 2, .handler = handler}},
                     28'125 * 6);
  };
  // A minute of AAC at 32 kHz, 1,875 frames of 256 bytes (64 kbit/s), and
  // its edit list.
  const std::string lc32k = bits("00010 0101 0001 0");
  auto minute = [&](std::vector<Edit> edits, std::uint32_t movie_scale = 1000,
                    std::optional<std::uint32_t> media_scale = std::nullopt) {
    return mp4_movie({{.samples = 1'875,
                       .size = 256,
                       .rate = 32'000,
                       .config = lc32k,
                       .edit_list = std::move(edits),
                       .media_scale = media_scale}},
                     1'875 * 256, "", filled_frame(256), movie_scale);
  };
  auto then = [](std::vector<Edit> first, const std::vector<Edit>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  auto listed = [](std::size_t times, Edit edit) { return std::vector<Edit>(times, edit); };
  struct Row {
    std::string name;
    std::string bytes;
    std::optional<std::uint64_t> milli;
  };
  std::vector<Row> rows = {
      {"a second and ten minutes, both sound", beside("mp4a", "soun"), std::nullopt},
      {"ten minutes of AAC alone under another handler",
       mp4_movie({{.samples = 28'125, .config = kLc48k, .handler = "zzzz"}}, 28'125 * 6), 600'000u},
      {"a picture track beside the second", beside("jpeg", "vide", ""), 1'024u},
      // `raw ` names uncompressed pictures under a picture handler, sound
      // under any other.
      {"uncompressed pictures beside the second", beside("raw ", "vide", ""), 1'024u},
      {"raw sound under another handler beside the second", beside("raw ", "zzzz", ""), std::nullopt},
      {"a chapter track beside the second", beside("text", "text", ""), 1'024u},
      {"Opus under another handler", beside("Opus", "zzzz", ""), std::nullopt},
      {"AAC in capitals under another handler", beside("MP4A", "zzzz"), std::nullopt},
      {"protected audio under another handler", beside("enca", "zzzz", ""), std::nullopt},
      {"AC-3 under another handler", beside("ac-3", "zzzz", ""), std::nullopt},
      {"no edit list", minute({}), 60'000u},
      {"one edit", minute({{60'000, 0}}), 60'000u},
      {"an empty edit, then the minute", minute({{500, -1}, {60'000, 0}}), 60'000u},
      // Only -1 ahead of every edit that plays is empty: any other negative
      // media time plays the span from before the media's start.
      {"two empty edits, the minute, then -1", minute({{500, -1}, {500, -1}, {60'000, 0}, {60'000, -1}}),
       120'000u},
      {"six edits from -2", minute(listed(6, {60'000, -2})), 360'000u},
      // (the last frame, which none of the six reaches, counted once)
      {"six edits from -1,024", minute(listed(6, {60'000, -1'024})), (6u * 1'874u + 1u) * 32u},
      {"the minute past its priming, then five from -1", minute(then({{59'968, 1'024}}, listed(5, {60'000, -1}))),
       (1'874u + 5u * 1'875u) * 32u},
      {"an edit wholly before the media, then -1", minute({{1'000, -2'000'000}, {60'000, -1}}), 60'000u},
      {"the halves in turn, at a frame's edge", minute({{30'016, 0}, {29'984, 938 * 1'024}}), 60'000u},
      {"six edits", minute(listed(6, {60'000, 0})), 360'000u},
      {"50 edits", minute(listed(50, {60'000, 0})), 3'000'000u},
      {"241 edits, past four hours", minute(listed(241, {60'000, 0})), 14'460'000u},
      // The priming frame each edit cuts is free; the rest of each play counts.
      {"six edits past the priming", minute(listed(6, {59'968, 1'024})), 6u * 1'874u * 32u},
      {"two edits to the end", minute(listed(2, {0, 0})), 120'000u},
      {"two edits of ten hours", minute(listed(2, {36'000'000, 0})), 120'000u},
      {"two edits of the first second", minute(listed(2, {1'000, 0})), (1'875u + 32u) * 32u},
      // Replays are counted only where they can be: not by presentation
      // times that composition offsets move. A decoder applies no edit list
      // to fragments: each of their frames plays once, the priming too.
      {"one edit, composition offsets",
       mp4_movie({{.samples = 48, .config = kLc48k, .edit_list = {{1'024, 0}}, .composition_offsets = true}}, 48 * 6),
       1'024u},
      {"two edits, composition offsets",
       mp4_movie({{.samples = 48, .config = kLc48k, .edit_list = {{512, 0}, {512, 24 * 1'024}},
                   .composition_offsets = true}},
                 48 * 6),
       std::nullopt},
      {"fragments, one edit to the end", fragmented_mp4(48, 6, {.edits = 1}), 1'024u},
      {"fragments, two edits to the end", fragmented_mp4(48, 6, {.edits = 2}), 1'024u},
      {"fragments, an edit cutting the priming", fragmented_mp4(48, 6, {.edits = 1, .media_time = 1'024}), 1'024u},
      {"fragments, an edit cutting ten frames", fragmented_mp4(48, 6, {.edits = 1, .media_time = 10'240}), 1'024u},
  };
  for (const char* handler : {"zzzz", "text", "sbtl", "subt", "meta", "hint", "vide"}) {
    rows.push_back({"a second and ten minutes under " + std::string(handler), beside("mp4a", handler), std::nullopt});
  }
  // A time scale a decoder cannot take (0, or past 31 bits) it takes for 1:
  // six edits of 60 are six minutes; the media's at 1, each edit of a
  // minute plays only the first frame again.
  for (std::uint32_t scale : {0u, 1u << 31, 0xFFFF'FFFFu}) {
    rows.push_back({"six edits of 60 at movie time scale " + std::to_string(scale),
                    minute(listed(6, {60, 0}), scale), 360'000u});
    rows.push_back({"two edits of a minute at media time scale " + std::to_string(scale),
                    minute(listed(2, {60'000, 0}), 1000, scale), 60'032u});
  }
  for (const Row& row : rows) EXPECT_EQ(measure_upload(row.bytes, "m4a"), row.milli) << row.name;
}

// A frame table the file cannot hold is refused before the container reader
// builds an index for it: a million one-byte frames in a 582-byte file cost
// the reader 24 MB of index entries.
TEST(AudioMeasure, TablesPastTheEndCostNoIndex) {
  std::string whole = mp4("mp4a", 1'000'000, 1, 48000, kLc48k);
  const std::string cut = whole.substr(0, whole.size() - 1'000'000 + 10);
  whole = {};
  EXPECT_EQ(measure_upload(cut, "m4a"), std::nullopt);
  const testing_support::MemoryPeak added = testing_support::added_peak([&] { (void)measure_upload(cut, "m4a"); });
  if (!testing_support::kInstrumented) {
    EXPECT_LT(added.resident_kb, 8 * 1024) << added.resident_kb;
  }
}

// An MP4 is measured only when all of it holds, whatever stands before its
// file type, inside its movie or after it: a fault anywhere is answered
// "not measured" within a bound, the file never handed to another reader.
// (With the container reader behind a walk that stopped at the first
// fault, a 28-byte box before the file type let 13,760 bytes cost 1 GiB,
// and wrapped media data 29 s of CPU.)
TEST(AudioMeasure, Mp4FaultsAnywhereAreRefusedWithinBounds) {
  const std::string honest = mp4("mp4a", 48, 6, 48000, kLc48k);
  const std::string dref =
      box("dref", std::string("\0\0\0\0\0\0\0\x01", 8) + box("url ", std::string("\0\0\0\x01", 4)));
  ASSERT_EQ(dref.size(), 28u);
  // 32 tracks declaring 1,390,000 one-byte samples each, over no media.
  std::vector<SoundTrack> many;
  for (std::uint32_t id = 1; id <= 32; ++id) {
    many.push_back({.samples = 1'390'000, .size = 1, .config = kLc48k, .id = id});
  }
  const std::string tracks32 = mp4_movie(many, 0);
  std::string overrunning_child;
  be(overrunning_child, 100, 4);
  overrunning_child += "free";
  const std::string overrunning_udta = box("udta", overrunning_child);
  const std::string past_the_end = overrunning_child;  // a top-level box claiming 100 bytes, holding none
  const std::string wrapped = fragmented_mp4(1, 6, {.count = 95, .wrapper = "trak"});
  const std::string moov = box_of(honest, "moov");
  const std::size_t after_movie = honest.find("moov") - 4 + moov.size();
  auto after_the_movie = [&](const std::string& extra) {
    std::string out = honest;
    out.insert(after_movie, extra);
    return out;
  };
  const std::string size_table = box("stsz", std::string(12, '\0'));
  // A 26 MB file of a sound track and 15 picture tracks over one region of
  // 325,000 one-byte samples, each edit list playing it four times (the
  // sound's four plays counted): the container reader's index took 535 MiB.
  const std::string sixteen_tracks = tracks_over_one_region(16, 325'000, 4, 26'000'000);
  // A fragmented Opus file of 63 KB, one run of 501 packets of 20 ms, each
  // size listed: 1.3 to 2.4 s of CPU in the container reader.
  const std::string opus_packet = "\xFC" + std::string(119, 'x');
  const std::string fragmented_opus =
      fragmented_mp4(501, 120, {.fourcc = "Opus", .pattern = opus_packet, .sizes_each = true});
  struct Row {
    std::string name;
    std::string bytes;
    std::optional<std::uint64_t> milli;
    bool bounded = false;
  };
  std::vector<Row> rows = {
      {"32 tracks of 1.39 M samples", tracks32, std::nullopt, true},
      {"a data reference before the file type, then 32 tracks", dref + tracks32, std::nullopt, true},
      {"a data reference before an honest file", dref + honest, std::nullopt},
      {"a data reference before wrapped media data", dref + wrapped, std::nullopt, true},
      {"a track header before the file type, then 32 tracks", box_of(honest, "tkhd") + tracks32, std::nullopt, true},
      {"a time table before the file type", box("stts", std::string(8, '\0')) + honest, std::nullopt},
      {"fragment defaults before the file type", box("trex", std::string(24, '\0')) + tracks32, std::nullopt, true},
      {"user data whose child overruns it, then 32 tracks", overrunning_udta + tracks32, std::nullopt, true},
      {"user data whose child overruns it, then an honest file", overrunning_udta + honest, std::nullopt},
      // A box the walk acts on, out of place before, inside and after the movie.
      {"a size table before the file type", size_table + honest, std::nullopt},
      {"a size table in the movie", mp4("mp4a", 48, 6, 48000, kLc48k, std::nullopt, std::nullopt, size_table),
       std::nullopt},
      {"a size table after the movie", after_the_movie(size_table), std::nullopt},
      {"user data overrunning inside the movie",
       mp4("mp4a", 48, 6, 48000, kLc48k, std::nullopt, std::nullopt, overrunning_udta), std::nullopt},
      {"user data overrunning after the movie", after_the_movie(overrunning_udta), std::nullopt},
      {"a last box claiming more than the file", honest + past_the_end, std::nullopt},
      {"bytes after the last box", honest + std::string(3, '\0'), std::nullopt},
      {"free space before the file type",
       mp4_movie({{.config = kLc48k}}, 48 * 6, "", kEmptyBlock, 1000, box("free", std::string(16, '\0'))), 1024u},
      // Not an MP4 box first: the container reader, which reads no MP4.
      {"an unknown box first", box("abcd", "") + honest, std::nullopt},
      {"the movie's boxes behind junk", std::string(8, '\x01') + honest, std::nullopt},
      {"16 tracks over one region, 4 edits each, 26 MB", sixteen_tracks, 4u * 325'000u * 1024u / 48u, true},
      // Samples are held to the bytes over all tracks before any is read:
      // one by one, 16 tracks of 12 M samples took over a second, over
      // twice what an honest track as long takes.
      {"16 tracks of 12 M samples over one region", tracks_over_one_region(16, 12'000'000), std::nullopt, true},
      {"fragmented Opus, one run of 501 sized packets", fragmented_opus, 501u * 20u, true},
      // Each of 5,000 frames held to each of 5,000 edits that replay them.
      {"5,000 edits over 5,000 frames, 26 MB",
       mp4_movie({{.samples = 5'000, .size = 1, .config = kLc48k, .media_time = 0, .edits = 5'000}}, 26'000'000),
       5'000ull * 5'000u * 1'024u / 48u, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(audio_upload::measure_upload(row.bytes, "m4a", kFourHours), row.milli) << row.name;
    if (row.bounded) expect_within_an_honest_mp4s_cost(row.name, row.bytes);
  }
  EXPECT_GT(sixteen_tracks.size(), 26'000'000u);
}

struct Measured {
  const char* name;
  std::string bytes;
  const char* hint;
  std::uint64_t milli;
};

// The row measures its duration within a third of its CPU budget and a few
// MiB.
void expect_measured_within_a_third_of_its_budget(const Measured& row) {
  EXPECT_EQ(audio_upload::measure_upload(row.bytes, row.hint, kFourHours), row.milli) << row.name;
  const testing_support::MemoryPeak added =
      testing_support::added_peak([&] { (void)audio_upload::measure_upload(row.bytes, row.hint, kFourHours); });
  const auto budget =
      std::chrono::duration_cast<std::chrono::milliseconds>(audio_upload::measurement_cpu_budget(row.bytes.size()));
  if (!testing_support::kInstrumented) {
    EXPECT_LT(added.cpu_ms * 3, budget.count()) << row.name << ": " << added.cpu_ms << " ms";
    EXPECT_LT(added.resident_kb, 16 * 1024) << row.name;
  }
}

// Honest files with the most packets a byte: Opus of 2.5 ms packets, an
// hour of them in Ogg (5.9 MB) and WebM (13 MB), an hour and four hours in
// MP4 (the reader's index refused all of them). Each is measured, within a
// third of its CPU budget and a few MiB.
TEST(AudioMeasure, ShortOpusPacketsForHoursAreMeasured) {
  auto short_packet_mp4 = [](std::size_t packets) {
    const SoundTrack track{.fourcc = "Opus", .samples = static_cast<std::uint32_t>(packets), .size = 3, .config = ""};
    return mp4_movie({track}, packets * 3, "", kShortOpusPacket);
  };
  const Measured rows[] = {
      {"ogg, an hour", short_packet_ogg(kPacketsAnHour), "ogg", 3'600'000},
      {"webm, an hour", short_packet_webm(kPacketsAnHour), "webm", 3'600'000},
      {"mp4, an hour", short_packet_mp4(kPacketsAnHour), "m4a", 3'600'000},
      {"mp4, four hours", short_packet_mp4(4 * kPacketsAnHour), "m4a", 14'400'000},
  };
  for (const Measured& row : rows) expect_measured_within_a_third_of_its_budget(row);
}

// How long an AAC frame is, and what its raw blocks' syntax depends on,
// from the AudioSpecificConfig alone.
TEST(AudioMeasure, AacFramingFromTheConfig) {
  using audio_upload::AacFraming;
  using audio_upload::aac_framing;
  struct Case {
    const char* name;
    std::string config;
    std::optional<AacFraming> framing;
  };
  const Case cases[] = {
      {"low complexity", bits("00010 0100 0010 0"), AacFraming{1024, 44100, 2, 4, 2}},
      {"960-sample frames", bits("00010 0100 0010 1"), AacFraming{960, 44100, 2, 4, 2}},
      {"main", bits("00001 0011 0010 0"), AacFraming{1024, 48000, 1, 3, 2}},
      {"long-term prediction", bits("00100 0011 0010 0"), AacFraming{1024, 48000, 4, 3, 2}},
      // SBR named explicitly: the core rate (24 kHz) first, then the output
      // rate (48 kHz), then the core coder. A frame is 1,024 core samples.
      {"explicit SBR", bits("00101 0110 0010 0011 00010 0"), AacFraming{1024, 24000, 2, 6, 2}},
      {"parametric stereo", bits("11101 0110 0001 0011 00010 0"), AacFraming{1024, 24000, 2, 6, 1}},
      // SBR signalled after the core's config changes nothing read here.
      {"backward-compatible SBR", bits("00010 0110 0010 0 0 0 01010110111 00101 1 0011"),
       AacFraming{1024, 24000, 2, 6, 2}},
      {"escaped rate", bits("00010 1111 000000000101011000100010 0001 0"), AacFraming{1024, 22050, 2, 15, 1}},
      {"error-resilient low complexity", bits("10001 0011 0001 0 0 0 00"), AacFraming{1024, 48000, 17, 3, 1}},
      {"low delay, 480 samples", bits("10111 0011 0001 1"), AacFraming{480, 48000, 23, 3, 1}},
      {"low delay, 512 samples", bits("10111 0011 0001 0"), AacFraming{512, 48000, 23, 3, 1}},
      // Coders a decoder does not play, or whose frames are not measured here.
      {"scalable", bits("00110 0011 0001 0"), std::nullopt},
      {"error-resilient long-term prediction", bits("10011 0011 0001 0"), std::nullopt},
      {"error-resilient scalable", bits("10100 0011 0001 0"), std::nullopt},
      {"escaped object type", bits("11111 000000 0011 0001 0"), std::nullopt},
      {"SBR over an unknown core", bits("00101 0110 0010 0011 11111 001010 0"), std::nullopt},
      {"reserved rate index", bits("00010 1101 0001 0"), std::nullopt},
      {"escaped rate of zero", bits("00010 1111 000000000000000000000000 0001 0"), std::nullopt},
      {"cut inside the rate", bits("00010 0100 0010").substr(0, 1), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(aac_framing(c.config), c.framing) << c.name;
}

TEST(AudioMeasure, MatroskaTracksAndCodecs) {
  const MkvTrack aac{2, "A_AAC", 48000, kLc48k};
  const std::string frame = kSilentFrame;
  // 1,024 samples a packet: 48 packets at 48 kHz are exactly 1,024 ms.
  EXPECT_EQ(measure_upload(matroska({aac}, 48, frame), "mka"), 1024u);
  EXPECT_EQ(measure_upload(matroska({aac}, 48, frame), "m4a"), 1024u);
  EXPECT_EQ(measure_upload(matroska({{2, "A_AAC", 44100, kLc44k}}, 48, frame), "mka"), 1114u);
  // One audio track beside a video track is measured; two audio tracks are not.
  EXPECT_EQ(measure_upload(matroska({aac, {1, "V_MJPEG"}}, 48, frame), "mkv"), 1024u);
  EXPECT_EQ(measure_upload(matroska({aac, aac}, 24, frame), "mka"), std::nullopt);
  // Opus in WebM by its packets; MP3 outside its own container is not
  // measured.
  EXPECT_EQ(measure_upload(matroska({{2, "A_OPUS"}}, 50, "\xFC\x01", "webm"), "webm"), 1000u);
  EXPECT_EQ(measure_upload(matroska({{2, "A_MPEG/L3"}}, 24, mpeg_audio(1, '\xFB')), "mka"),
            std::nullopt);
  EXPECT_EQ(measure_upload(matroska({{2, "A_VORBIS"}}, 24, frame), "mka"), std::nullopt);
}

// Matroska frames may be compressed: by header stripping (the common
// honest form), measured as the plain frames are; by zlib, where what a
// block inflates to is charged against the upload's bytes before it is
// read. Blocks of 52 KB inflating to 8 MB of empty AAC blocks each (a
// decoder's cost 160 times the upload's) are refused after the first, at
// an honest upload's cost.
TEST(AudioMeasure, CompressedMatroskaIsBoundedByItsBytes) {
  const std::string frame = kSilentFrame;
  const auto track = [](const std::string& encodings) { return MkvTrack{2, "A_AAC", 48000, kLc48k, encodings}; };
  EXPECT_EQ(measure_upload(matroska({track(content_compression(3, frame.substr(0, 2)))}, 48, frame.substr(2)), "mka"),
            1024u);
  EXPECT_EQ(measure_upload(matroska({track(content_compression(0))}, 48, zlib_stream(frame)), "mka"), 1024u);
  // A zlib frame whose inflated bytes stay within the upload's.
  const std::string empty_blocks(1024, '\xE0');
  EXPECT_EQ(measure_upload(matroska({track(content_compression(0))}, 48, zlib_stream(empty_blocks)), "mka"),
            1024u);
  const std::string inflating = zlib_stream(std::string(8 * 1024 * 1024, '\xE0'));
  ASSERT_LT(inflating.size(), 60'000u);
  const std::string crafted = matroska({track(content_compression(0))}, 40, inflating);
  EXPECT_EQ(measure_upload(crafted, "mka"), std::nullopt);
  expect_within_an_honest_mp4s_cost("zlib blocks of 8 MB of empty AAC blocks", crafted, "mka");
}

// MPEG-1 audio frames at 128 kbit/s and 44.1 kHz (417 bytes each), silent.
std::string mpeg_audio(int frames, char layer_byte) {
  std::string frame("\xFF", 1);
  frame.push_back(layer_byte);
  frame += std::string("\x90\xC0", 2);
  frame.resize(417, '\0');
  std::string out;
  for (int i = 0; i < frames; ++i) out += frame;
  return out;
}

TEST(AudioMeasure, MpegAudio) {
  // Layer III: 1,152 samples a frame, 26,122,448 ns each after rounding.
  EXPECT_EQ(measure_upload(mpeg_audio(100, '\xFB'), "mp3"), 2612u);
  // Layer II is not a codec that is measured.
  EXPECT_EQ(measure_upload(mpeg_audio(100, '\xFD'), "mp2"), std::nullopt);
}

std::uint8_t crc8(const std::string& bytes) {
  std::uint8_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

std::uint16_t crc16(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= static_cast<std::uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// A native FLAC stream: 44.1 kHz mono 16-bit, frames of 4,096 samples, each
// one constant subframe.
std::string flac(int frames) {
  std::string info("\x10\x00\x10\x00\x00\x00\x00\x00\x00\x00", 10);
  std::uint64_t total = static_cast<std::uint64_t>(frames) * 4096;
  info += std::string("\x0A\xC4\x40", 3);
  info.push_back(static_cast<char>(0xF0 | ((total >> 32) & 0x0F)));
  for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<char>((total >> shift) & 0xFF));
  info += std::string(16, '\0');
  std::string out = "fLaC" + std::string("\x80\x00\x00\x22", 4) + info;
  for (int i = 0; i < frames; ++i) {
    std::string frame("\xFF\xF8\xC9\x08", 4);
    frame.push_back(static_cast<char>(i));
    frame.push_back(static_cast<char>(crc8(frame)));
    frame += std::string("\x00\x00\x00", 3);
    std::uint16_t footer = crc16(frame);
    frame.push_back(static_cast<char>(footer >> 8));
    frame.push_back(static_cast<char>(footer & 0xFF));
    out += frame;
  }
  return out;
}

TEST(AudioMeasure, NativeFlac) {
  // 10 frames of 4,096 samples at 44.1 kHz: 928.79 ms.
  EXPECT_EQ(measure_upload(flac(10), "flac"), 928u);
  // Files joined end to end are played, and counted, in full: each frame
  // from its header, the metadata between them skipped.
  EXPECT_EQ(measure_upload(flac(10) + flac(10) + flac(30), "flac"), 4643u);
  // An ID3v2 tag before the stream (flagged with a footer: 10 bytes more).
  const std::string id3 = std::string("ID3\x04\x00\x10\x00\x00\x00\x05", 10) + std::string(15, '\0');
  EXPECT_EQ(measure_upload(id3 + flac(10), "flac"), 928u);
  // FLAC in WAVE is counted by its frame headers too: none here, and two.
  EXPECT_EQ(measure_upload(wav(100, {.tag = 0xF1AC}), "wav"), std::nullopt);
  std::string two_frames = wav(100, {.tag = 0xF1AC});
  const std::string frames = flac(2).substr(42);
  two_frames.replace(two_frames.size() - frames.size(), frames.size(), frames);
  EXPECT_EQ(measure_upload(two_frames, "wav"), 185u);
}

// `data` deflated as tightly as zlib does (up to 1,032-fold).
std::string deflated(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(size);
  return out;
}

// The bzip2 stream of 25,000,000 zero bytes.
const std::string kBzip2Bomb(
    "\x42\x5A\x68\x39\x31\x41\x59\x26\x53\x59\x84\x1D\x86\x8E\x00\xBF\x7B\xC8\x00\xC0\x00\x08\x00\x00\x08\x20\x00"
    "\x30\xCC\x09\xAA\x69\x84\x10\x16\xD5\x50\x20\x2F\x17\x72\x45\x38\x50\x90\x84\x1D\x86\x8E",
    49);

std::string be32(std::size_t v, int bits = 8) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (bits * i)) & ((1u << bits) - 1)));
  return out;
}

// An ID3v2.4 tag of `frames` TXXX frames, each compressed (with its data
// length) from its own description and `text`.
std::string compressed_id3(int frames, const std::string& text) {
  std::string body;
  for (int i = 0; i < frames; ++i) {
    const std::string plain = std::string(1, '\0') + "d" + std::to_string(i) + std::string(1, '\0') + text;
    const std::string packed = deflated(plain);
    body += "TXXX" + be32(4 + packed.size(), 7) + std::string("\x00\x09", 2) + be32(plain.size()) + packed;
  }
  return std::string("ID3\x04\x00\x00", 6) + be32(body.size(), 7) + body;
}

// What the container reader would inflate while it opens a file (ID3v2
// frames in front of any container or in a WAVE chunk, a Matroska track's
// CodecPrivate) it is never shown; what it would inflate of the frames of
// the track measured is charged before it is inflated. Each crafted
// upload is refused or measured at the cost of an honest upload of its
// size, where the reader alone held 100 MB and more for each, or spent
// seconds.
TEST(AudioMeasure, InflatedContentIsChargedBeforeItIsInflated) {
  const std::string frame = kSilentFrame;
  const std::string opus("\xFC\x01", 2);
  const std::string megabytes(8 * 1024 * 1024, 'a');
  const std::string tag = compressed_id3(16, megabytes);
  // The tag in a chunk before the data, padded to an even size.
  std::string chunk = "id3 ";
  le(chunk, tag.size() + tag.size() % 2, 4);
  chunk += tag + std::string(tag.size() % 2, '\0');
  std::string wav_with_tag = wav(12'000);
  wav_with_tag.insert(36, chunk);
  const auto privates = [](const std::string& coded, std::uint64_t algorithm) {
    std::vector<MkvTrack> tracks = {{2, "A_AAC", 48000, kLc48k}};
    for (int i = 0; i < 4; ++i) tracks.push_back({1, "V_MJPEG", 0, coded, content_compression(algorithm, "", 2)});
    return tracks;
  };
  const auto zlib_opus = [](const std::string& encodings) {
    return MkvTrack{2, "A_OPUS", 48000, "", encodings};
  };
  const std::string zeros = deflated(std::string(8 * 1024 * 1024, '\0'));
  // A video track's CodecPrivate gives the allowance room for a frame of 1 MiB.
  const MkvTrack padding{1, "V_MJPEG", 0, std::string(1 << 20, '\0')};
  // The element with sizes of one byte: the reader is shown one Void in
  // its place, not two.
  const std::string compact("\x6D\x80\x8A\x62\x40\x87\x50\x34\x84\x42\x54\x81\x00", 13);
  struct Row {
    const char* name;
    std::string bytes;
    const char* hint;
    std::optional<std::uint64_t> milli;
  };
  const std::vector<Row> rows = {
      {"compressed tags in front of MP3", tag + mpeg_audio(100, '\xFB'), "mp3", 2'612},
      {"compressed tags in front of FLAC", tag + flac(10), "flac", 928},
      {"compressed tags in front of WAVE", tag + wav(12'000), "wav", 1'500},
      {"compressed tags in a WAVE chunk", wav_with_tag, "wav", 1'500},
      {"tracks beside, CodecPrivate bzip2 of 25 MB", matroska(privates(kBzip2Bomb, 1), 48, frame), "mka", 1'024},
      {"tracks beside, CodecPrivate zlib of 8 MB", matroska(privates(zeros, 0), 48, frame), "mka", 1'024},
      {"the AAC config inflating to 8 MB",
       matroska({{2, "A_AAC", 48000, deflated(kLc48k + std::string(8 * 1024 * 1024, '\0')),
                  content_compression(0, "", 2)}},
                48, frame),
       "mka", std::nullopt},
      {"zlib frames of 8 MB cut short", matroska({zlib_opus(content_compression(0))}, 100, zeros.substr(0, zeros.size() - 8), "webm"),
       "webm", std::nullopt},
      {"bzip2 frames of 25 MB", matroska({zlib_opus(content_compression(1))}, 8, kBzip2Bomb, "webm"), "webm",
       std::nullopt},
      {"honest: a zlib AAC config", matroska({{2, "A_AAC", 48000, deflated(kLc48k), content_compression(0, "", 3)}}, 48,
                                             deflated(frame)),
       "mka", 1'024},
      {"honest: zlib Opus frames", matroska({zlib_opus(content_compression(0))}, 50, deflated(opus), "webm"), "webm",
       1'000},
      {"honest: zlib Opus frames, sizes of one byte", matroska({zlib_opus(compact)}, 50, deflated(opus), "webm"),
       "webm", 1'000},
      // No frame of a codec measured inflates past 1 MiB.
      {"a zlib frame of 1 MiB",
       matroska({zlib_opus(content_compression(0)), padding}, 1, deflated(opus + std::string((1 << 20) - 2, '\0')),
                "webm"),
       "webm", 20},
      {"a zlib frame of 1 MiB and a byte",
       matroska({zlib_opus(content_compression(0)), padding}, 1, deflated(opus + std::string((1 << 20) - 1, '\0')),
                "webm"),
       "webm", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(measure_upload(row.bytes, row.hint), row.milli) << row.name;
    expect_within_an_honest_mp4s_cost(row.name, row.bytes, row.hint);
  }
}

// What the reader is shown stays small whatever the upload: at and one
// past each bound on what the view hides (tag chunks, track entries,
// ContentEncodings elements), the upload is shown, or not measured; and
// where it hides encodings, the tracks the reader reads must be the ones
// it walked.
TEST(AudioMeasure, TheReaderViewIsBounded) {
  const std::string tag = compressed_id3(1, "a");
  const auto wav_with_tags = [&](int chunks) {
    std::string chunk = "id3 ";
    le(chunk, tag.size() + tag.size() % 2, 4);
    chunk += tag + std::string(tag.size() % 2, '\0');
    std::string out = wav(100);
    for (int i = 0; i < chunks; ++i) out.insert(36, chunk);
    return out;
  };
  const auto tracks = [](int entries, int encodings) {
    std::string coded;
    for (int i = 0; i < encodings; ++i) coded += content_compression(0);
    std::vector<MkvTrack> all = {{2, "A_OPUS", 48000, "", coded}};
    for (int i = 1; i < entries; ++i) all.push_back({1, "V_MJPEG"});
    return matroska(all, 1, "\xFC\x01", "webm");
  };
  struct Row {
    const char* name;
    std::string bytes;
    bool refused;
  };
  const Row rows[] = {
      {"16 tag chunks", wav_with_tags(16), false},
      {"17 tag chunks", wav_with_tags(17), true},
      {"256 track entries", tracks(256, 1), false},
      {"257 track entries", tracks(257, 1), true},
      {"256 hidden encodings", tracks(1, 256), false},
      {"257 hidden encodings", tracks(1, 257), true},
      // Which of two Tracks elements the reader took cannot be told.
      {"a second Tracks element with an entry", tracks(1, 1) + ebml(0x1654AE6B, ebml(0xAE, ebml_uint(0x83, 2))),
       true},
      {"a second Tracks element without", tracks(1, 1) + ebml(0x1654AE6B, ebml_uint(0xEC, 0)), false},
  };
  for (const Row& row : rows) {
    const audio_upload::ReaderView view = audio_upload::reader_view(row.bytes);
    EXPECT_EQ(view.refused, row.refused) << row.name;
    if (!row.refused) {
      EXPECT_FALSE(view.patches.empty()) << row.name;
    }
  }
  // A tag chunk's tag is skipped, not read: the audio measures as it would
  // without the chunks.
  EXPECT_EQ(measure_upload(wav_with_tags(16), "wav"), 12u);
}

// A FLAC frame header: the sync code, block size, rate, channels, sample
// size, coded number, the sizes the codes defer to, and its CRC-8.
std::string flac_header(std::string fields) {
  fields.push_back(static_cast<char>(crc8(fields)));
  return fields;
}

// A FLAC frame header's codes, at and one past each bound.
TEST(AudioMeasure, FlacFrameHeaders) {
  using audio_upload::flac_frame_header;
  using audio_upload::FlacFrameHeader;
  using namespace std::string_view_literals;
  struct Row {
    const char* name;
    std::string header;
    std::optional<FlacFrameHeader> read;
  };
  const auto h = [](std::string_view fields) { return flac_header(std::string(fields)); };
  const Row rows[] = {
      {"4,096 from STREAMINFO's rate", h("\xFF\xF8\xC0\x08\x00"sv), FlacFrameHeader{4096, 0}},
      {"variable blocking", h("\xFF\xF9\xC9\x08\x00"sv), FlacFrameHeader{4096, 44100}},
      {"reserved block size 0", h("\xFF\xF8\x09\x08\x00"sv), std::nullopt},
      {"block size 192", h("\xFF\xF8\x19\x08\x00"sv), FlacFrameHeader{192, 44100}},
      {"block size 576", h("\xFF\xF8\x29\x08\x00"sv), FlacFrameHeader{576, 44100}},
      {"block size 4,608", h("\xFF\xF8\x59\x08\x00"sv), FlacFrameHeader{4608, 44100}},
      {"8-bit block size, least", h("\xFF\xF8\x69\x08\x00\x00"sv), FlacFrameHeader{1, 44100}},
      {"8-bit block size, most", h("\xFF\xF8\x69\x08\x00\xFF"sv), FlacFrameHeader{256, 44100}},
      {"16-bit block size, most", h("\xFF\xF8\x79\x08\x00\xFF\xFF"sv), FlacFrameHeader{65536, 44100}},
      {"block size 256", h("\xFF\xF8\x89\x08\x00"sv), FlacFrameHeader{256, 44100}},
      {"block size 32,768", h("\xFF\xF8\xF9\x08\x00"sv), FlacFrameHeader{32768, 44100}},
      {"rate 96 kHz", h("\xFF\xF8\xCB\x08\x00"sv), FlacFrameHeader{4096, 96000}},
      {"rate in kHz", h("\xFF\xF8\xCC\x08\x00\x01"sv), FlacFrameHeader{4096, 1000}},
      {"rate in kHz of 0: STREAMINFO's", h("\xFF\xF8\xCC\x08\x00\x00"sv), FlacFrameHeader{4096, 0}},
      {"rate in Hz", h("\xFF\xF8\xCD\x08\x00\xFF\xFF"sv), FlacFrameHeader{4096, 65535}},
      {"rate in tens of Hz", h("\xFF\xF8\xCE\x08\x00\xFF\xFF"sv), FlacFrameHeader{4096, 655350}},
      {"8-bit block size then rate in Hz", h("\xFF\xF8\x6D\x08\x00\x0F\x1F\x40"sv), FlacFrameHeader{16, 8000}},
      {"reserved rate code 15", h("\xFF\xF8\xCF\x08\x00"sv), std::nullopt},
      {"channels: mid and side", h("\xFF\xF8\xC9\xA8\x00"sv), FlacFrameHeader{4096, 44100}},
      {"reserved channel assignment", h("\xFF\xF8\xC9\xB8\x00"sv), std::nullopt},
      {"reserved sample size 3", h("\xFF\xF8\xC9\x06\x00"sv), std::nullopt},
      {"32-bit samples", h("\xFF\xF8\xC9\x0E\x00"sv), FlacFrameHeader{4096, 44100}},
      {"reserved bit set", h("\xFF\xF8\xC9\x09\x00"sv), std::nullopt},
      {"reserved sync bit set", h("\xFF\xFA\xC9\x08\x00"sv), std::nullopt},
      {"coded number in seven bytes", h("\xFF\xF9\xC9\x08\xFE\x80\x80\x80\x80\x80\x80"sv), std::nullopt},
      {"coded number in six bytes", h("\xFF\xF9\xC9\x08\xFC\x80\x80\x80\x80\x80"sv), FlacFrameHeader{4096, 44100}},
      {"coded number's lone continuation", h("\xFF\xF8\xC9\x08\x80"sv), std::nullopt},
      {"coded number's broken continuation", h("\xFF\xF8\xC9\x08\xC2\x00"sv), std::nullopt},
      {"a CRC-8 that does not check", std::string("\xFF\xF8\xC9\x08\x00\x00"sv), std::nullopt},
      {"cut before its CRC-8", std::string("\xFF\xF8\xC9\x08\x00"sv), std::nullopt},
      {"cut inside its block size", std::string("\xFF\xF8\x79\x08\x00\xFF"sv), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(flac_frame_header(r.header), r.read) << r.name;
}

// An ADTS frame: `length` bytes in all, at rate index `rate`, of `blocks`
// raw data blocks, without a checksum unless `checksum`; its header's
// layer `layer`. Silence after the header.
std::string adts(std::uint32_t length, std::uint32_t rate = 11, std::uint32_t blocks = 1, bool checksum = false,
                 std::uint32_t layer = 0) {
  std::string out(std::max<std::uint32_t>(length, 7), '\0');
  out[0] = '\xFF';
  out[1] = static_cast<char>(0xF0 | layer << 1 | (checksum ? 0 : 1));
  out[2] = static_cast<char>(0x40 | rate << 2);
  out[3] = static_cast<char>(0x40 | (length >> 11 & 3));
  out[4] = static_cast<char>(length >> 3 & 0xFF);
  out[5] = static_cast<char>((length & 7) << 5 | 0x1F);
  out[6] = static_cast<char>(0xFC | (blocks - 1));
  if (length >= 8) out.back() = '\x07';
  return out;
}

// ADTS frames inside MP4 and Matroska packets are counted from their own
// headers, each frame, whatever the container's config says; so are
// composition times where an edit cuts, and the config a decoder reads.
TEST(AudioMeasure, CodecFramingInsideContainerPackets) {
  const std::string frame = adts(11);  // 128 ms at 8 kHz
  const std::string lc8k = bits("00010 1011 0001 0");
  const std::string lc96k = bits("00010 0000 0001 0");
  auto in_mp4 = [](SoundTrack t, std::string_view pattern) {
    return mp4_movie({t}, std::size_t{t.samples} * t.size, "", pattern);
  };
  struct Row {
    std::string name;
    std::string bytes;
    const char* hint;
    std::optional<std::uint64_t> milli;
  };
  const Row rows[] = {
      {"ADTS in MP4, a true config", in_mp4({.samples = 48, .size = 11, .config = lc8k}, frame), "m4a", 6144u},
      {"ADTS in MP4, a config at 96 kHz", in_mp4({.samples = 48, .size = 11, .config = lc96k}, frame), "m4a", 6144u},
      {"ADTS in MP4, ten a sample", in_mp4({.samples = 48, .size = 110, .config = kLc48k}, frame), "m4a", 61440u},
      {"ADTS in MP4 and a byte past each frame",
       in_mp4({.samples = 48, .size = 12, .config = lc8k}, frame + "!"), "m4a", std::nullopt},
      {"ADTS in Matroska, a config at 48 kHz", matroska({{2, "A_AAC", 48000, kLc48k}}, 48, frame), "mka", 6144u},
      {"ADTS in WebM, ten a block", matroska({{2, "A_AAC", 48000, kLc48k}}, 48, repeated(frame, 110), "webm"),
       "webm", 61440u},
      // Two configs that disagree: a decoder reads the last.
      {"MP4, two configs that disagree",
       in_mp4({.samples = 48, .size = 6, .config = lc96k, .second_config = lc8k}, kEmptyBlock), "m4a", std::nullopt},
      {"MP4, the same config twice", in_mp4({.samples = 48, .size = 6, .config = lc8k, .second_config = lc8k}, kEmptyBlock),
       "m4a", 6144u},
      // Frames presented two later than decoded: an edit from the first
      // frame presented cuts none of them.
      {"composition offsets, an edit from the first frame presented",
       in_mp4({.samples = 48, .size = 6, .config = kLc48k, .edit_list = {{1'024, 2'048}},
               .composition_offsets = true, .composition_offset = 2'048},
              kEmptyBlock),
       "m4a", 1024u},
      {"composition offsets, an edit cutting one frame presented",
       in_mp4({.samples = 48, .size = 6, .config = kLc48k, .edit_list = {{1'024, 3'072}},
               .composition_offsets = true, .composition_offset = 2'048},
              kEmptyBlock),
       "m4a", 1002u},
  };
  for (const Row& row : rows) EXPECT_EQ(measure_upload(row.bytes, row.hint), row.milli) << row.name;
}

// The uploads whose own framing asks for the most counting, 26 MB each:
// an MP4 of 2.4 M samples of one silent ADTS frame (the 14.3 MB file of
// 1.3 M of them, grown), samples of 63 raw silent frames at 7,350 Hz
// (251 hours, which a packet counted as one frame put under four), blocks
// whose every bit is a scale factor's code for intensity stereo in short
// windows (the most Huffman codes a byte) in MP4 samples and in Matroska
// blocks, WebM blocks of ten frames, and
// native FLAC made of nothing but frame headers. Each is counted in full
// within a fraction of its CPU budget and a few MiB.
TEST(AudioMeasure, CodecFramingIsCountedWithinBounds) {
  constexpr std::size_t kSize = 26'000'000;
  const std::string silent = adts(11);
  const std::uint32_t copies = kSize / 11;
  const std::string lc7350 = bits("00010 1100 0001 0");
  const std::string sixty_three = repeated(kSilentFrame, 63 * kSilentFrame.size());
  const auto samples_of = [&](std::size_t sample) { return static_cast<std::uint32_t>(kSize / sample); };
  const std::string intensity_block = intensity_scale_factor_block();
  const std::string ten_blocks = repeated(intensity_block, 10 * intensity_block.size());
  const std::string header = flac_header(std::string("\xFF\xF8\xC9\x08\x00", 5));
  const std::string headers = flac(0) + repeated(header, kSize / 6 * 6);
  const std::string webm = matroska({{2, "A_AAC", 48000, kLc48k}}, 20'000, repeated(silent, 110), "webm");
  const std::uint32_t crafted = samples_of(sixty_three.size());
  const std::uint32_t worst = samples_of(ten_blocks.size());
  // The same in Matroska, a simple block (13 bytes of header) each.
  const int worst_blocks = static_cast<int>(kSize / (ten_blocks.size() + 13));
  const Measured rows[] = {
      {"2.4 M silent ADTS frames in MP4",
       mp4_movie({{.samples = copies, .size = 11, .config = kLc48k}}, std::size_t{copies} * 11, "", silent), "m4a",
       std::uint64_t{copies} * 128},
      {"63 raw silent frames a sample at 7,350 Hz",
       mp4_movie({{.samples = crafted, .size = static_cast<std::uint32_t>(sixty_three.size()), .rate = 7350,
                   .config = lc7350}},
                 std::size_t{crafted} * sixty_three.size(), "", sixty_three),
       "m4a", std::uint64_t{crafted} * 63 * 1024 * 1000 / 7350},
      {"ten blocks of intensity-stereo scale factors a sample",
       mp4_movie({{.samples = worst, .size = static_cast<std::uint32_t>(ten_blocks.size()), .config = kLc48k}},
                 std::size_t{worst} * ten_blocks.size(), "", ten_blocks),
       "m4a", std::uint64_t{worst} * 10 * 1024 / 48},
      {"ten blocks of intensity-stereo scale factors a Matroska block",
       matroska({{2, "A_AAC", 48000, kLc48k}}, worst_blocks, ten_blocks), "mka",
       std::uint64_t(worst_blocks) * 10 * 1024 / 48},
      // The reader stops at the first packet past the limit.
      {"WebM blocks of ten silent ADTS frames", webm, "webm", kFourHours + 1280},
      {"4.3 M FLAC frame headers", headers, "flac", kSize / 6 * 4096 * 1000 / 44100},
  };
  EXPECT_GT(rows[1].milli, kFourHours);
  for (const Measured& row : rows) expect_measured_within_a_third_of_its_budget(row);
}

TEST(AudioMeasure, MpegAudioFrameHeaders) {
  using audio_upload::MpegAudioFrame;
  struct Row {
    std::string packet;
    std::optional<MpegAudioFrame> frame;
  };
  const std::vector<Row> rows = {
      {"\xFF\xFB\x90\x64", MpegAudioFrame{1152, 44100}},  // MPEG-1 layer III
      {"\xFF\xF3\x14\x64", MpegAudioFrame{576, 24000}},   // MPEG-2 layer III
      {"\xFF\xE3\x18\x64", MpegAudioFrame{576, 8000}},    // MPEG-2.5 layer III
      {"\xFF\xFD\x14\x64", MpegAudioFrame{1152, 48000}},  // MPEG-1 layer II
      {"\xFF\xF5\x18\x64", MpegAudioFrame{1152, 16000}},  // MPEG-2 layer II
      {"\xFF\xFF\x18\x64", MpegAudioFrame{384, 32000}},   // MPEG-1 layer I
      {"\xFF\xEB\x90\x64", std::nullopt},                 // a reserved version
      {"\xFF\xF9\x90\x64", std::nullopt},                 // a reserved layer
      {"\xFF\xFB\xF0\x64", std::nullopt},                 // a bit rate of index 15
      {"\xFF\xFB\x9C\x64", std::nullopt},                 // a reserved rate
      {"\xFF\xFB\x90", std::nullopt},                      // cut short
      {"\x7F\xFB\x90\x64", std::nullopt},                 // no sync word
  };
  for (const Row& row : rows) EXPECT_EQ(audio_upload::mpeg_audio_frame(row.packet), row.frame) << row.packet.size();
}

TEST(AudioMeasure, OpusPacketSamples) {
  struct Row {
    std::string packet;
    std::optional<std::uint32_t> samples;
  };
  const std::vector<Row> rows = {
      {"\xFC", 960},                       // CELT 20 ms, one frame
      {std::string("\x00", 1), 480},       // SILK 10 ms
      {"\x18", 2880},                      // SILK 60 ms
      {"\x60", 480},                       // hybrid 10 ms
      {"\x68", 960},                       // hybrid 20 ms
      {"\x80", 120},                       // CELT 2.5 ms
      {"\x81", 240},                       // two frames
      {"\x82", 240},                       // two frames, different sizes
      {"\x0B\x06", 5760},                  // code 3: six 20 ms frames
      {"\x0B\x07", std::nullopt},          // over 120 ms
      {"\x19", 5760},                      // two 60 ms frames
      {"\x1B\x03", std::nullopt},          // three 60 ms frames
      {std::string("\x83\x00", 2), std::nullopt},  // no frames
      {"\x83\x30", 48 * 120},              // 48 frames of 2.5 ms
      {"\x83", std::nullopt},              // code 3 without its count byte
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(audio_upload::opus_packet_samples(r.packet), r.samples)
        << testing::PrintToString(r.packet);
  }
}

TEST(AudioMeasure, ShapesThatCannotBeMeasured) {
  // Two audio tracks: two Ogg streams multiplexed page by page, both
  // opening pages first.
  std::vector<std::string> packets = opus_headers();
  for (int i = 0; i < 50; ++i) packets.push_back(std::string("\xFC\x01\x02", 3));
  std::vector<std::string> a = ogg_pages(packets, 7);
  std::vector<std::string> b = ogg_pages(packets, 9);
  std::string one;
  std::string two;
  for (std::size_t i = 0; i < a.size(); ++i) {
    one += a[i];
    two += a[i] + b[i];
  }
  EXPECT_EQ(measure_upload(one, "ogg"), 1000u);
  EXPECT_EQ(measure_upload(two, "ogg"), std::nullopt);

  // FLAC inside Ogg is not native FLAC: the mapping's first packet, then
  // STREAMINFO for 44.1 kHz mono 16-bit.
  std::string flac_head = std::string("\x7F" "FLAC" "\x01\x00" "\x00\x00", 9) + "fLaC" +
                          std::string("\x00\x00\x00\x22", 4) +
                          std::string("\x10\x00\x10\x00\x00\x00\x00\x00\x00\x00", 10) +
                          std::string("\x0A\xC4\x40\xF0\x00\x00\x00\x00", 8) + std::string(16, '\0');
  EXPECT_EQ(measure_upload(ogg({flac_head, std::string("\xFF\xF8\x69\x08\x00\x00", 6)}), "ogg"),
            std::nullopt);
}

TEST(AudioMeasure, HostileInputs) {
  EXPECT_EQ(measure_upload("", "wav"), std::nullopt);
  EXPECT_EQ(measure_upload(std::string(4096, '\0'), "wav"), std::nullopt);
  EXPECT_EQ(measure_upload("just some text, not audio at all", "mp3"), std::nullopt);
  // Truncated inside the WAVE header.
  EXPECT_EQ(measure_upload(wav(12000).substr(0, 30), "wav"), std::nullopt);
  // A data chunk that declares far more than it holds: only what is there
  // is read, nothing of the declared size is allocated.
  EXPECT_EQ(measure_upload(wav(800, {}, 0xFFFFFFF0u), "wav"), 100u);
  // A Matroska element declaring an enormous size.
  std::string ebml("\x1A\x45\xDF\xA3\x01\xFF\xFF\xFF\xFF\xFF\xFF\xF0", 12);
  EXPECT_EQ(measure_upload(ebml + std::string(64, '\0'), "webm"), std::nullopt);
}

// Counting stops at the first packet past the limit, in every container:
// what follows is never read (a malformed packet there is not seen), and the
// duration counted so far, over the limit, is the result.
TEST(AudioMeasure, CountingStopsOnceTheLimitIsPassed) {
  std::vector<std::string> packets = opus_headers();
  for (int i = 0; i < 500; ++i) packets.push_back(std::string("\xFC\x01\x02", 3));
  packets.push_back(std::string("\x0B\x07\x00", 3));  // malformed: over 120 ms
  const std::string malformed_tail = ogg(packets);
  struct Row {
    std::string name;
    std::string bytes;
    std::string hint;
    std::uint64_t limit;
    std::optional<std::uint64_t> low;  // the result's range, none for no result
    std::optional<std::uint64_t> high;
  };
  const std::vector<Row> rows = {
      // 500 packets of 20 ms: at exactly 10 s the whole file is read.
      {"ogg, limit passed on the last good packet", malformed_tail, "ogg", 9'999, 10'000, 10'000},
      {"ogg, limit not passed", malformed_tail, "ogg", 10'000, std::nullopt, std::nullopt},
      {"ogg, stops early", ogg_opus(500), "ogg", 100, 120, 120},
      {"ogg, whole at the limit", ogg_opus(500), "ogg", 10'000, 10'000, 10'000},
      {"webm", matroska({{2, "A_OPUS"}}, 50, "\xFC\x01", "webm"), "webm", 100, 120, 120},
      {"wav", wav(12'000), "wav", 100, 101, 1'499},
      {"mp3", mpeg_audio(100, '\xFB'), "mp3", 100, 101, 2'611},
      // 480 frames of 21.3 ms, the edit list keeping the last ten: all but
      // the priming are counted.
      {"m4a, edit list keeps the tail", mp4("mp4a", 480, 6, 48000, kLc48k, 470 * 1024), "m4a", 1'000, 1'002,
       10'154},
  };
  for (const Row& r : rows) {
    std::optional<std::uint64_t> got = audio_upload::measure_upload(r.bytes, r.hint, r.limit);
    if (!r.low) {
      EXPECT_EQ(got, std::nullopt) << r.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_GE(*got, *r.low) << r.name;
    EXPECT_LE(*got, *r.high) << r.name;
  }
}

// The measurement's CPU time is bounded in proportion to the upload: the
// container reader asks for it as it reads, the packet loop as it counts.
// A measurement that runs out of it measures nothing, whatever the
// container; with its own budget the same audio is measured.
TEST(AudioMeasure, MeasurementStopsWhenItsCpuTimeIsSpent) {
  const Measured rows[] = {
      {"wav", wav(12'000), "wav", 1'500},
      {"ogg", ogg_opus(500), "ogg", 10'000},
      {"m4a", mp4("mp4a", 48, 6, 48000, kLc48k), "m4a", 1'024},
      {"fragmented", fragmented_mp4(1, 6, {.count = 95}), "m4a", 95 * 1024 / 48},
      {"mp3", mpeg_audio(100, '\xFB'), "mp3", 2'612},
  };
  for (const Measured& row : rows) {
    EXPECT_EQ(audio_upload::measure_upload(row.bytes, row.hint, kFourHours, std::chrono::nanoseconds(0)),
              std::nullopt)
        << row.name;
    EXPECT_EQ(audio_upload::measure_upload(row.bytes, row.hint, kFourHours), row.milli) << row.name;
  }
  // A second of CPU time and three more for each MiB begun.
  EXPECT_EQ(audio_upload::measurement_cpu_budget(0), std::chrono::milliseconds(4'000));
  EXPECT_EQ(audio_upload::measurement_cpu_budget(26'214'400), std::chrono::milliseconds(79'000));
}

TEST(AudioMeasure, ContainersNeverReachOtherFiles) {
  // A playlist naming a measurable file on disk: playlists are not accepted
  // containers, and nothing an upload names is ever opened.
  testing_support::TempDir dir;
  std::string target = dir.path() + "/real.wav";
  std::ofstream(target, std::ios::binary) << wav(8000);
  std::string m3u = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" + target + "\n#EXT-X-ENDLIST\n";
  EXPECT_EQ(measure_upload(m3u, "m3u8"), std::nullopt);
  std::string concat = "ffconcat version 1.0\nfile '" + target + "'\n";
  EXPECT_EQ(measure_upload(concat, "ffconcat"), std::nullopt);
  EXPECT_EQ(measure_upload(wav(8000), "wav"), 1000u);
}

}  // namespace
