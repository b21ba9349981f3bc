// Raw AAC data blocks read as a decoder reads them: the transcribed
// codebooks and band tables checked against what the standard's tables
// must be, blocks written field by field (each row's outcome is what
// Debian's ffmpeg plays of two copies of the block in one packet, a frame
// each, or of none where it stops), and packets of many blocks, ADTS
// headers and the state a header leaves for the packets after it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_upload/aac_bits.h"
#include "audio_upload/aac_blocks.h"
#include "audio_upload/aac_codebooks.h"
#include "audio_upload/aac_packets.h"
#include "support/mp4_files.h"

namespace {

using audio_upload::AacFraming;
using audio_upload::AacPackets;
using audio_upload::kAdtsClock;
using audio_upload::PacketSamples;
using namespace audio_upload::aac;
using testing_support::mp4::bits;
using testing_support::mp4::kSilentChannel;
using testing_support::mp4::kSilentFrame;

// The sum over a codebook's codes of 2^-length, in units of 2^-20: exactly
// 2^20 for a complete prefix code.
std::uint64_t kraft(const Codebook& book) {
  std::uint64_t sum = 0;
  for (std::uint8_t length : book.bits) sum += std::uint64_t{1} << (20 - length);
  return sum;
}

TEST(AacCodebooks, AreTheStandardsCompletePrefixCodes) {
  EXPECT_EQ(scalefactor_codebook().codes.size(), 121u);
  EXPECT_EQ(kraft(scalefactor_codebook()), 1u << 20);
  const std::size_t sizes[] = {81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};
  for (unsigned n = 1; n <= 11; ++n) {
    const SpectralCodebook& book = spectral_codebook(n);
    EXPECT_EQ(book.book.codes.size(), sizes[n - 1]) << n;
    EXPECT_EQ(book.book.bits.size(), sizes[n - 1]) << n;
    std::size_t tuples = 1;
    for (unsigned d = 0; d < book.dimensions; ++d) tuples *= book.values;
    EXPECT_EQ(tuples, sizes[n - 1]) << n;
    EXPECT_EQ(book.values, book.is_signed ? 2 * book.largest + 1 : book.largest + 1) << n;
    EXPECT_EQ(kraft(book.book), 1u << 20) << n;
  }
  // The tables are built from them; one length changed, a code no longer
  // fits its length or two codes overlap, and nothing is built.
  EXPECT_NE(codebooks(), nullptr);
  for (std::size_t at : {0u, 40u, 80u}) {
    std::vector<std::uint32_t> codes(spectral_codebook(1).book.codes.begin(), spectral_codebook(1).book.codes.end());
    std::vector<std::uint8_t> lengths(spectral_codebook(1).book.bits.begin(), spectral_codebook(1).book.bits.end());
    ASSERT_TRUE(HuffmanTable::build({codes, lengths}, &spectral_codebook(1)));
    lengths[at] = static_cast<std::uint8_t>(lengths[at] + 1);
    EXPECT_FALSE(HuffmanTable::build({codes, lengths}, &spectral_codebook(1))) << at;
    lengths[at] = static_cast<std::uint8_t>(lengths[at] - 2);
    EXPECT_FALSE(HuffmanTable::build({codes, lengths}, &spectral_codebook(1))) << at;
  }
}

TEST(AacCodebooks, BandTablesEndWhereTheirWindowsDo) {
  const unsigned long_bands[] = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40, 40};
  const unsigned bands_960[] = {40, 40, 46, 49, 49, 49, 46, 46, 42, 42, 42, 40, 40};
  const unsigned short_bands[] = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15};
  for (unsigned rate = 0; rate < 13; ++rate) {
    struct Layout {
      bool short_window;
      bool frame_of_960;
      unsigned bands;
      unsigned lines;
    };
    for (const Layout& l : {Layout{false, false, long_bands[rate], 1024}, Layout{true, false, short_bands[rate], 128},
                            Layout{false, true, bands_960[rate], 960}, Layout{true, true, short_bands[rate], 120}}) {
      const auto offsets = band_offsets(rate, l.short_window, l.frame_of_960);
      ASSERT_EQ(offsets.size(), l.bands + 1) << rate;
      EXPECT_EQ(offsets.front(), 0u) << rate;
      EXPECT_EQ(offsets.back(), l.lines) << rate;
      for (std::size_t i = 1; i < offsets.size(); ++i) {
        EXPECT_GT(offsets[i], offsets[i - 1]) << rate << " band " << i;
        EXPECT_EQ(offsets[i] % 4, 0u) << rate << " band " << i;
      }
    }
  }
}

// A channel stream's global gain, and a long window coding two bands (four
// lines each at 48 kHz) with no prediction.
const std::string kGain = "10001100";
const std::string kTwoBands = " 0 00 0 000010 0 ";
// Sections: codebook 1 over both bands; their scale factors, both 0.
const std::string kCodebookOneTwice = " 0001 00010  0 0 ";
const std::string kNoBands = " 0 00 0 000000 0 ";
const std::string kEnd = " 111";
// A fill element of `count` bytes (under 15) holding `payload`.
std::string fill(unsigned count, const std::string& payload) {
  std::string head = "110";
  for (int bit = 3; bit >= 0; --bit) head += (count >> bit & 1) ? '1' : '0';
  return " " + head + " " + payload + " ";
}
// Dynamic range control whose excluded channels run to the decoder's ninth
// seven: 87 bits that the decoder counts as eleven bytes.
const std::string kExcludedChannels =
    "1011 0 1" + std::string(8 * 8, '1') + "1111111" + " 0 0 " + "0 0000000";

// What a row's block is read as: its length, whether it plays, whether
// coupling channels are all it holds.
struct Read {
  std::size_t length;
  bool plays;
  bool coupling_only;
};

struct BlockRow {
  const char* name;
  std::uint8_t object_type;
  std::string digits;
  std::optional<Read> block;  // none where the decoder stops
};

TEST(AacBlocks, AreReadAsADecoderReadsThem) {
  const std::string single = kSilentChannel;
  const std::string channel_body = kGain + kNoBands + "0 0 0";
  const std::vector<BlockRow> rows = {
      {"a silent single channel", 2, single + kEnd, Read{4, true, false}},
      {"ID_END alone plays nothing", 2, "111", Read{1, false, false}},
      {"a fill element", 2, single + fill(3, "0000" + std::string(20, '1')) + kEnd, Read{8, true, false}},
      {"SBR after a channel, skipped by its count", 2, single + fill(4, "1101" + std::string(28, '1')) + kEnd,
       Read{9, true, false}},
      // With no channel before it, the decoder reads on from the payload's
      // type as elements: here ID_END at once.
      {"SBR before any channel", 2, "110 0010 1101 111 00" + std::string(8, '1'), Read{2, false, false}},
      {"SBR with a count escaped past 14 bytes", 2,
       single + " 110 1111 00011001 1101" + std::string(39 * 8 - 4, '1') + kEnd, Read{45, true, false}},
      // The decoder reads one bit fewer than the bytes it counts: the
      // fill's last bit opens the next element.
      {"dynamic range control counted as the decoder counts it", 2, single + fill(11, kExcludedChannels + "1") + "11",
       Read{16, true, false}},
      {"a data element, byte-aligned", 2, single + " 100 0000 1 00000010 000 10101010 01010101" + kEnd,
       Read{9, true, false}},
      {"a program config element and its comment", 2,
       "101 0000 01 0011 0001 0000 0000 00 000 0000 0 0 0  0 0000 000000  00000001 11111111 " + single + kEnd,
       Read{12, true, false}},
      {"a pair with a common window and a mid/side mask", 2,
       "001 0000 1" + kTwoBands + "01 10 " + kGain + kCodebookOneTwice + "000 0 0 " + kGain + " 0000 00010 000" + kEnd,
       Read{9, true, false}},
      {"a pair without a common window", 2, "001 0000 0 " + channel_body + " " + channel_body + kEnd,
       Read{7, true, false}},
      // Codebook 11: (16, 16), two signs, an escape of eight ones and one of
      // none, then (0, 0).
      {"escapes", 2,
       "000 0000 " + kGain + " 0 00 0 000001 0  1011 00001  0  000  00100 10 11111111 0 101010101010 0 1010  0000" +
           kEnd,
       Read{10, true, false}},
      {"an escape of nine ones", 2,
       "000 0000 " + kGain + " 0 00 0 000001 0  1011 00001  0  000  00100 10 111111111 0 1010101010101 0 1010  0000" +
           kEnd,
       std::nullopt},
      {"a TNS filter of order 3", 2, "000 0000 " + kGain + kNoBands + "0 1 01 1 000010 00011 0 0 101010101010 0" + kEnd,
       Read{8, true, false}},
      {"a TNS filter of order 13 in low complexity", 2,
       "000 0000 " + kGain + kNoBands + "0 1 01 1 000010 01101 0 0" + std::string(52, '1') + " 0" + kEnd, std::nullopt},
      {"a TNS filter of order 13 in Main", 1,
       "000 0000 " + kGain + kNoBands + "0 1 01 1 000010 01101 0 0" + std::string(52, '1') + " 0" + kEnd,
       Read{13, true, false}},
      {"a pulse", 2, "000 0000 " + kGain + kTwoBands + kCodebookOneTwice + "1 00 000001 00011 0101  0 0  0 0" + kEnd,
       Read{8, true, false}},
      {"a pulse past the window's bands", 2,
       "000 0000 " + kGain + kTwoBands + kCodebookOneTwice + "1 00 110001 00011 0101  0 0  0 0" + kEnd, std::nullopt},
      {"a pulse in short windows", 2, "000 0000 " + kGain + " 0 10 0 0000 1111111  1 00 000001 00011 0101  0 0" + kEnd,
       std::nullopt},
      {"gain control data of a long window", 2,
       "000 0000 " + kGain + kNoBands + "0 0 1 01 010 000011111 000011111" + kEnd, Read{7, true, false}},
      {"gain control data of a long start window", 2,
       "000 0000 " + kGain + " 0 01 0 000000 0  0 0 1 01 001 00001111 001 000011" + kEnd, Read{7, true, false}},
      {"prediction in low complexity", 2,
       "000 0000 " + kGain + " 0 00 0 000010 1 1 00101 11" + kCodebookOneTwice + "000 0 0" + kEnd, std::nullopt},
      {"prediction in Main", 1, "000 0000 " + kGain + " 0 00 0 000010 1 1 00101 11" + kCodebookOneTwice + "000 0 0" + kEnd,
       Read{7, true, false}},
      {"long-term prediction", 4,
       "000 0000 " + kGain + " 0 00 0 000010 1 1 01010101010 101 11" + kCodebookOneTwice + "000 0 0" + kEnd,
       Read{8, true, false}},
      // Four groups of two short windows, three bands each, codebook 3.
      {"grouped short windows", 2,
       "000 0000 " + kGain + " 0 10 0 0011 1010101 " + std::string(4, ' ') + "0011 011 0011 011 0011 011 0011 011 " +
           std::string(12, '0') + " 000 " + std::string(24, '0') + kEnd,
       Read{13, true, false}},
      {"grouped short windows, a tuple short", 2,
       "000 0000 " + kGain + " 0 10 0 0011 1010101 " + "0011 011 0011 011 0011 011 0011 011 " + std::string(12, '0') +
           " 000 " + std::string(23, '0') + kEnd,
       std::nullopt},
      {"a coupling channel, then a single one", 2, "010 0000 0 000 0 0000 0 0 00 " + channel_body + " " + single + kEnd,
       Read{10, true, false}},
      {"coupling channels alone", 2, "010 0000 0 000 0 0000 0 0 00 " + channel_body + kEnd, Read{6, true, true}},
      {"a single channel twice", 2, single + " " + single + kEnd, Read{8, true, false}},
      {"a single channel three times", 2, single + " " + single + " " + single + kEnd, std::nullopt},
      {"a reserved band type", 2, "000 0000 " + kGain + kTwoBands + "1100 00010  0 0 000 0 0" + kEnd, std::nullopt},
      {"a scale factor past 255", 2,
       "000 0000 11111111" + kTwoBands + "0001 00010 1010 0 000 0 0" + kEnd, std::nullopt},
      {"more bands than the window has", 2, "000 0000 " + kGain + " 0 00 0 110010 0 0000 110010 000" + kEnd,
       std::nullopt},
      {"no ID_END before the bytes end", 2, single, std::nullopt},
      {"an element past the bytes", 2, "000 0000 " + kGain, std::nullopt},
  };
  for (const BlockRow& row : rows) {
    Syntax syntax{row.object_type, 3, false};
    const std::string bytes = bits(row.digits);
    const std::optional<Block> block = read_block(bytes, syntax);
    ASSERT_EQ(block.has_value(), row.block.has_value()) << row.name;
    if (!block) continue;
    EXPECT_EQ(block->length, row.block->length) << row.name;
    EXPECT_EQ(block->plays, row.block->plays) << row.name;
    EXPECT_EQ(block->coupling_only, row.block->coupling_only) << row.name;
    // Nothing past a block's end is read: before other bytes it ends where
    // it did. (A fill element's count can reach past its block; none of
    // these rows has one. See the packets below.)
    Syntax again{row.object_type, 3, false};
    const std::optional<Block> followed = read_block(bytes.substr(0, block->length) + "\xFF\x12", again);
    ASSERT_TRUE(followed) << row.name;
    EXPECT_EQ(followed->length, block->length) << row.name;
  }
}

// At 96 kHz a long window has 41 bands in frames of 1,024 lines, 40 in
// frames of 960: the same block is read, or not, by the config's frame
// length.
TEST(AacBlocks, FramesOf960LinesHaveTheirOwnBands) {
  const std::string all_bands = bits("000 0000 " + kGain + " 0 00 0 101001 0  0000 11111 01010  000" + kEnd);
  Syntax of_1024{2, 0, false};
  Syntax of_960{2, 0, true};
  EXPECT_TRUE(read_block(all_bands, of_1024));
  EXPECT_FALSE(read_block(all_bands, of_960));
}

// An ADTS header of `rate` index, `profile` (1 for LC) and channel
// configuration `channels` before `block`.
std::string adts(const std::string& block, unsigned rate, unsigned profile = 1, unsigned channels = 1) {
  const std::size_t length = 7 + block.size();
  std::string out = {'\xFF', '\xF1', static_cast<char>(profile << 6 | rate << 2 | channels >> 2),
                     static_cast<char>((channels & 3) << 6 | (length >> 11 & 3)),
                     static_cast<char>(length >> 3 & 0xFF), static_cast<char>((length & 7) << 5 | 0x1F), '\xFC'};
  return out + block;
}

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Packets given one after another to one track's reader, and what each
// plays.
struct PacketsRow {
  const char* name;
  AacFraming config;
  std::vector<std::string> packets;
  std::vector<std::optional<PacketSamples>> samples;
};

TEST(AacPackets, CountEveryBlockADecoderPlays) {
  const AacFraming lc48k{1024, 48000, 2, 3};
  const AacFraming lc96k{1024, 96000, 2, 0};
  const AacFraming lc96k_960{960, 96000, 2, 0};
  const AacFraming lc48k_960{960, 48000, 2, 3};
  // A long window coding all 49 bands at 48 kHz with codebook 1, scale
  // factors 0 and tuples of zeros over `lines` lines.
  const auto every_band = [](std::size_t lines) {
    return bits("000 0000 " + kGain + " 0 00 0 110001 0  0001 11111 10010 " + std::string(49, '0') + " 000 " +
                std::string(lines / 4, '0') + kEnd);
  };
  const AacFraming er_lc{1024, 48000, 17, 3};
  const AacFraming escaped_rate{1024, 22050, 2, 15};
  const std::string frame = kSilentFrame;
  const std::string empty = bits("111");
  const std::string reach_past = bits("110 0101 1101 111 00");
  const std::string coupling_only = bits("010 0000 0 000 0 0000 0 0 00 " + kGain + kNoBands + "000" + kEnd);
  const PacketSamples one{1024, 48000};
  // A frame at 8 kHz in the clock every ADTS rate divides.
  const std::uint64_t at8k = 1024 * (kAdtsClock / 8000);
  const std::vector<PacketsRow> rows = {
      {"one frame", lc48k, {frame}, {one}},
      {"63 frames", lc48k, {times(frame, 63)}, {PacketSamples{63 * 1024, 48000}}},
      {"a frame and zero bytes", lc48k, {frame + std::string(5, '\0')}, {one}},
      {"a frame and a byte that cannot be a block", lc48k, {frame + "\x01"}, {std::nullopt}},
      {"a frame and one cut short", lc48k, {frame + frame.substr(0, 3)}, {std::nullopt}},
      {"blocks of ID_END alone: the config's one frame", lc48k, {times(empty, 9)}, {one}},
      // SBR before any channel: the decoder reads on from the payload's
      // type, but first checks the packet holds the fill's five bytes.
      {"a fill's count past its block, the next block after it", lc48k, {reach_past + frame}, {one}},
      {"a fill's count past its block, nothing after it", lc48k, {reach_past}, {std::nullopt}},
      {"no bytes: the config's one frame", lc48k, {""}, {one}},
      {"coupling channels alone", lc48k, {coupling_only}, {std::nullopt}},
      {"frames of 960 lines", lc96k_960, {times(frame, 3)}, {PacketSamples{3 * 960, 96000}}},
      // Every band of a long window coded at 48 kHz: the last one ends at
      // line 960 in frames of 960, at 1,024 in frames of 1,024.
      {"every band of 960 lines", lc48k_960, {times(every_band(960), 2)}, {PacketSamples{2 * 960, 48000}}},
      {"every band of 1,024 lines in frames of 960", lc48k_960, {times(every_band(1024), 2)}, {std::nullopt}},
      {"every band of 1,024 lines", lc48k, {times(every_band(1024), 2)}, {PacketSamples{2 * 1024, 48000}}},
      // A decoder reads raw blocks after an ADTS header at the header's rate,
      // in that packet and the next.
      {"ADTS at 8 kHz then raw frames", lc96k, {adts(frame, 11) + times(frame, 3), frame},
       {PacketSamples{4 * at8k, kAdtsClock}, PacketSamples{at8k, kAdtsClock}}},
      {"ADTS frames at two rates", lc48k, {adts(frame, 11) + adts(frame, 3)},
       {PacketSamples{at8k + 1024 * (kAdtsClock / 48000), kAdtsClock}}},
      {"an ADTS frame shorter than the config's", AacFraming{1024, 7350, 2, 12}, {adts(frame, 3)},
       {PacketSamples{1024, 7350}}},
      {"an ADTS header of a reserved rate", lc48k, {adts(frame, 13)}, {std::nullopt}},
      {"a written-out rate: raw frames are not read", escaped_rate, {frame}, {std::nullopt}},
      {"a written-out rate: ADTS frames are", escaped_rate, {adts(frame, 11)}, {PacketSamples{at8k, kAdtsClock}}},
      // An error-resilient decoder reads a whole packet as one frame.
      {"error-resilient: any bytes one frame", er_lc, {times(frame, 5) + "\x01"}, {one}},
  };
  for (const PacketsRow& row : rows) {
    AacPackets packets(row.config);
    for (std::size_t i = 0; i < row.packets.size(); ++i) {
      EXPECT_EQ(packets.next(row.packets[i]), row.samples[i]) << row.name << ", packet " << i;
    }
  }
}

// The rate frames play at follows an ADTS header only where the decoder's
// output is configured by it: a header of channel configuration 1 to 7
// whose layout maps the channels, or a program config listing them. After
// configuration 0 alone, frames play on at the rate before, however the
// blocks after it are read. Where the decoder could go either way, the
// track is refused: each refused row's packets are what a decoder plays
// longer than the frames read at the header's rate (ffmpeg: 2,048 samples
// a block of SBR at the kept 7,350 Hz; 96 kHz taken from a header the
// decoder never reaches, after it dropped the block before it).
TEST(AacPackets, PlayAtTheRateTheDecodersOutputIsConfiguredFor) {
  const AacFraming lc7350{1024, 7350, 2, 12, 1};
  const AacFraming stereo7350{1024, 7350, 2, 12, 2};
  const AacFraming lc48k{1024, 48000, 2, 3, 1};
  const AacFraming he24k{1024, 24000, 2, 6, 2};
  const std::string frame = kSilentFrame;
  const std::string end = bits("111");
  const std::string channel_body = kGain + kNoBands + "0 0 0";
  // Single channels of tags 0 and 1 and ID_END, in one block.
  const std::string two_singles = bits(kSilentChannel + " 000 0001" + kSilentChannel.substr(8) + " 111");
  // A silent pair and an SBR payload after it, skipped by its count.
  const std::string pair_and_sbr =
      bits("001 0000 0 " + channel_body + " " + channel_body + fill(4, "1101" + std::string(28, '1')) + kEnd);
  const std::string pair = bits("001 0000 0 " + channel_body + " " + channel_body + kEnd);
  const std::string pair_of_tag_1 = bits("001 0001 0 " + channel_body + " " + channel_body + kEnd);
  // A single channel and an LFE channel.
  const std::string single_and_lfe = bits(kSilentChannel + " 011 0000 " + channel_body + kEnd);
  // A program config laying out one front single channel of tag 0, from
  // a byte boundary: 42 bits, six to align, and an empty comment.
  const std::string program = "101 0000 01 0000 0001 0000 0000 00 000 0000 0 0 0  0 0000  000000  00000000";
  const std::string program_then_single = bits(program + " " + kSilentChannel + " 111");
  // The same after the channel: 29 bits of it, 42 of the program config,
  // one to align (after a header of 56 bits).
  const std::string single_then_program =
      bits(kSilentChannel + " 101 0000 01 0000 0001 0000 0000 00 000 0000 0 0 0  0 0000  0  00000000 111");
  const auto at = [](std::uint64_t frames, std::uint32_t rate) {
    return PacketSamples{frames * 1024 * (kAdtsClock / rate), kAdtsClock};
  };
  const std::vector<PacketsRow> rows = {
      {"configuration 0 at 96 kHz: the track's rate stays", lc7350,
       {frame + adts(frame, 0, 1, 0) + frame, times(frame, 2)},
       {PacketSamples{3 * 1024, 7350}, PacketSamples{2 * 1024, 7350}}},
      {"configuration 0 after 1: the rate the header of 1 set stays", lc48k,
       {adts(frame, 11), adts(frame, 0, 1, 0) + frame}, {at(1, 8000), at(2, 8000)}},
      {"configuration 1 mapping its one channel: the header's rate", lc7350, {adts(frame, 0), times(frame, 20)},
       {PacketSamples{1024, 7350}, at(20, 96000)}},
      {"configuration 0 and a program config laying out the channel after it", lc7350,
       {adts(program_then_single, 0, 1, 0), times(frame, 20)}, {PacketSamples{1024, 7350}, at(20, 96000)}},
      // HE-AAC as ADTS in packets: a header of the core's rate and the
      // track's stereo layout before each pair and its SBR.
      {"SBR behind headers of the core's rate and configuration 2", he24k,
       {adts(pair_and_sbr, 6, 1, 2), adts(pair_and_sbr, 6, 1, 2)},
       {PacketSamples{1024, 24000}, PacketSamples{1024, 24000}}},
      {"SBR in packets without headers", stereo7350, {pair_and_sbr, pair_and_sbr},
       {PacketSamples{1024, 7350}, PacketSamples{1024, 7350}}},
      {"SBR after configuration 0", stereo7350, {pair_and_sbr, adts(pair_and_sbr, 12, 1, 0)},
       {PacketSamples{1024, 7350}, std::nullopt}},
      {"SBR after configuration 0, the header a packet before", stereo7350,
       {pair, adts(pair, 0, 1, 0), pair_and_sbr}, {PacketSamples{1024, 7350}, PacketSamples{1024, 7350}, std::nullopt}},
      // A header of configuration 0 at another rate than frames play at:
      // the decoder maps the next block by its tags alone, as the layout
      // before laid them out; one it cannot map is dropped, and the rate
      // before comes back, which a program config later plays at (ffmpeg:
      // 7,350 Hz, where a tail of 20 blocks read at 96 kHz would count 13
      // times less).
      {"configuration 0 at 96 kHz over a single channel in a stereo track", stereo7350,
       {adts(frame, 0, 1, 0) + program_then_single + times(frame, 20)}, {std::nullopt}},
      {"configuration 0 at 96 kHz over a pair of tag 1 in a stereo track", stereo7350,
       {adts(pair_of_tag_1, 0, 1, 0)}, {std::nullopt}},
      {"configuration 0 at 96 kHz over a pair in a mono track", lc7350, {adts(pair, 0, 1, 0)}, {std::nullopt}},
      {"configuration 0 at 96 kHz after a program config, over a block without one", lc7350,
       {adts(program_then_single, 3, 1, 0), adts(frame, 0, 1, 0)}, {PacketSamples{1024, 7350}, std::nullopt}},
      {"configuration 0 at 96 kHz over the pair a stereo layout maps", stereo7350,
       {adts(pair, 0, 1, 0), times(pair, 3)}, {PacketSamples{1024, 7350}, PacketSamples{3 * 1024, 7350}}},
      // At the rate frames play at, the header changes nothing a decoder
      // could go back from; a program config in the first packet lays out
      // every one after it (an encoder's layout without a configuration).
      {"configuration 0 at the rate frames play at over a single channel in a stereo track", stereo7350,
       {adts(frame, 12, 1, 0)}, {PacketSamples{1024, 7350}}},
      {"configuration 0 with a program config, then without", lc7350,
       {adts(program_then_single, 0, 1, 0), adts(frame, 0, 1, 0) + times(frame, 20)},
       {PacketSamples{1024, 7350}, at(21, 96000)}},
      // The first block after a new layout that may not map to it.
      {"a lone pair under a 7.1 header", stereo7350, {adts(pair, 0, 1, 7) + times(frame, 20)}, {std::nullopt}},
      {"an LFE channel under a mono header", lc7350, {adts(single_and_lfe, 0, 1, 1)}, {std::nullopt}},
      {"configuration 0 and a program config after the channel", lc7350, {adts(single_then_program, 0, 1, 0)},
       {std::nullopt}},
      {"configuration 1 over two single channels", lc7350, {adts(two_singles, 0)}, {std::nullopt}},
      {"configuration 1 on a block of no channel, then two single channels", lc7350, {adts(end, 0) + two_singles},
       {std::nullopt}},
      {"two program configs", lc7350, {adts(program_then_single.substr(0, 7) + program_then_single, 0, 1, 0)},
       {std::nullopt}},
      // A header after a block the layout in force may not map, in the
      // same packet: the decoder may never read it.
      {"a header after an LFE channel in a mono layout", lc7350,
       {frame, single_and_lfe + adts(frame, 0, 1, 1) + times(frame, 20)}, {PacketSamples{1024, 7350}, std::nullopt}},
      {"a program config after an LFE channel in a mono track", lc7350,
       {single_and_lfe + bits(program + " " + kSilentChannel + " 111")}, {std::nullopt}},
      {"a header after a block of a track laid out by a program config", AacFraming{1024, 7350, 2, 12, 0},
       {frame + adts(frame, 0, 1, 1)}, {std::nullopt}},
      // The same header after blocks that surely map is followed.
      {"a header after a pair in a stereo track", stereo7350, {pair + adts(frame, 0, 1, 1) + times(frame, 19)},
       {PacketSamples{at(20, 96000).samples + 1024 * (kAdtsClock / 7350), kAdtsClock}}},
  };
  for (const PacketsRow& row : rows) {
    AacPackets packets(row.config);
    for (std::size_t i = 0; i < row.packets.size(); ++i) {
      EXPECT_EQ(packets.next(row.packets[i]), row.samples[i]) << row.name << ", packet " << i;
    }
  }
}

}  // namespace
