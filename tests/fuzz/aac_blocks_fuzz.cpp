// The raw AAC block reader over any bytes, under any syntax the first byte
// chooses. It reads only the bytes it is given (the sanitizers watch); a
// block it reads ends inside them, and bytes added after them change
// nothing of it (a decoder looks past a block's end only to count the bits
// left, as a fill element's count asks). What the packet reader returns is
// judged against that block: a packet of k copies of a block that plays,
// and zero bytes after them, is counted as no fewer than k frames of the
// block's rate, or refused, and where the block reads the same by itself,
// as no more than k frames either (or the config's one frame, where that
// is longer); a block holding a header or program config bounds them by
// the faster and the slower of its rate and the config's. No packet counts
// more frames than it has bytes for. Behind an ADTS header of channel
// configuration 0 (a rate the second byte picks), with no program config
// in any block, a decoder reads the blocks at the header's rate but plays
// them at the config's: the packet is counted as no fewer frames of the
// config's rate than it holds blocks that play. Such a packet is refused
// where a block in it carries spectral band replication (a decoder plays
// twice its samples at the kept rate), and where the header's rate is not
// the config's (a decoder maps a block there by its tags alone, none of
// which a config without channels lays out: it drops the block and goes
// back to the rate before, which a later program config would play). An
// honest seed (an encoder's block) is read, never refused, in a fuzz run
// as in the seed replay.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio_upload/aac_blocks.h"
#include "audio_upload/aac_codebooks.h"
#include "audio_upload/aac_packets.h"
#include "fuzz_input.h"
#include "honest_seeds.h"

namespace {

using u128 = unsigned __int128;

// Whether `played` lasts at least `frames` frames of `samples` at `rate`.
bool at_least(const audio_upload::PacketSamples& played, std::uint64_t frames, std::uint32_t samples,
              std::uint32_t rate) {
  return u128(played.samples) * rate >= u128(frames) * samples * played.rate;
}

// An ADTS header without checksum: `profile` (0 for Main), `rate_index`,
// channel configuration 0, before `length` bytes of blocks.
std::string adts_of_configuration_0(unsigned profile, unsigned rate_index, std::size_t length) {
  const std::size_t frame = std::min<std::size_t>(7 + length, 0x1FFF);
  return {'\xFF', '\xF1', static_cast<char>(profile << 6 | rate_index << 2), static_cast<char>(frame >> 11 & 3),
          static_cast<char>(frame >> 3 & 0xFF), static_cast<char>((frame & 7) << 5 | 0x1F), '\xFC'};
}

// Behind a header of configuration 0, the packet's blocks that play, each
// a frame of 1,024 samples at the config's rate (a header's frames are
// never of 960), and whether one carries spectral band replication; none
// when a block holds a program config or a header of another
// configuration (either makes the header's rate the one played), or the
// packet does not read.
struct BehindConfiguration0 {
  std::uint64_t frames = 0;
  bool sbr = false;
};

std::optional<BehindConfiguration0> frames_behind_configuration_0(std::string_view packet,
                                                                  audio_upload::aac::Syntax syntax) {
  BehindConfiguration0 out;
  std::size_t at = 0;
  while (at < packet.size() && packet.find_first_not_of('\0', at) != std::string_view::npos) {
    const std::optional<audio_upload::aac::Block> block = audio_upload::aac::read_block(packet.substr(at), syntax);
    if (!block || block->programs > 0 || block->adts_channels.value_or(0) != 0) return std::nullopt;
    out.frames += block->plays ? 1 : 0;
    out.sbr = out.sbr || (block->plays && block->sbr);
    at += block->length;
  }
  return out;
}

}  // namespace

// In a fuzz run, the honest seeds are held to what the replay holds them to.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::run_honest_seeds(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace audio_upload;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view input = fuzz::bytes(data + 1, size - 1);
  const aac::Syntax chosen{static_cast<std::uint8_t>(1 + choice % 4), static_cast<std::uint8_t>(choice / 4 % 13),
                           (choice & 0x80) != 0};
  const AacFraming config{chosen.frame_of_960 ? 960u : 1024u, aac::sampling_frequency(chosen.rate_index),
                          chosen.object_type, chosen.rate_index};

  // Every block a packet can hold takes four bytes at least; a packet of
  // none is the config's one frame.
  AacPackets whole(config);
  const std::optional<PacketSamples> whole_played = whole.next(input);
  if (whole_played) {
    fuzz::require(!at_least(*whole_played, input.size() / 4 + 2, 1024, 7350), "a frame takes four bytes");
  }
  fuzz::require(!fuzz::honest_seed || whole_played, "blocks as an encoder writes them are read");

  // The input behind a header of configuration 0 at a rate of the table,
  // of the config's profile.
  if (size >= 2 && chosen.object_type <= 4) {
    const unsigned header_rate = data[1] % 13;
    const std::string packet =
        adts_of_configuration_0(chosen.object_type - 1u, header_rate, input.size()) + std::string(input);
    AacPackets after_header(config);
    const std::optional<PacketSamples> played = after_header.next(packet);
    const std::optional<BehindConfiguration0> behind = frames_behind_configuration_0(packet, chosen);
    if (played && behind) {
      fuzz::require(at_least(*played, behind->frames, 1024, config.rate),
                    "behind a header of configuration 0 frames play at the config's rate");
      fuzz::require(!behind->sbr, "spectral band replication behind a header of configuration 0 is refused");
      fuzz::require(behind->frames == 0 || aac::sampling_frequency(header_rate) == config.rate,
                    "behind a header of configuration 0 at another rate, a block that may not map is refused");
    }
  }

  aac::Syntax syntax = chosen;
  const std::optional<aac::Block> block = aac::read_block(input, syntax);
  if (!block) return 0;
  fuzz::require(block->length >= 1 && block->length <= input.size(), "a block ends inside its bytes");
  aac::Syntax again = chosen;
  const std::optional<aac::Block> followed = aac::read_block(std::string(input) + "\x01\xFF", again);
  fuzz::require(followed && followed->length == block->length && followed->plays == block->plays &&
                    followed->coupling_only == block->coupling_only && again == syntax,
                "bytes after the input change nothing of its first block");
  const std::string alone(input.substr(0, block->length));
  if (!block->plays || block->coupling_only) return 0;
  aac::Syntax by_itself = chosen;
  const std::optional<aac::Block> read_alone = aac::read_block(alone, by_itself);
  const bool self_contained = read_alone && read_alone->length == block->length;

  const std::uint64_t copies = 1 + choice % 7 + (choice & 0x40 ? 57 : 0);
  std::string packet;
  for (std::uint64_t i = 0; i < copies; ++i) packet += alone;
  packet += std::string(choice % 3, '\0');
  AacPackets packets(config);
  const std::uint32_t samples = syntax.frame_of_960 ? 960 : 1024;
  // The rate the frames are read at; they play at it, or, behind a header
  // or program config that may leave the rate played where it was, at the
  // config's or the lower of the two.
  const std::uint32_t rate = aac::sampling_frequency(syntax.rate_index);
  const bool configures = block->adts_channels || block->programs > 0;
  const std::uint32_t fastest = configures ? std::max(rate, config.rate) : rate;
  const std::uint32_t slowest = configures ? std::min(rate, config.rate) : rate;
  if (const std::optional<PacketSamples> played = packets.next(packet)) {
    fuzz::require(at_least(*played, copies, samples, fastest), "k blocks that play are k frames");
    const PacketSamples one_frame{config.samples, config.rate};
    fuzz::require(!self_contained || !at_least(*played, copies + 1, samples, slowest) || *played == one_frame,
                  "k blocks that each read alone are no more than k frames");
  }
  return 0;
}
