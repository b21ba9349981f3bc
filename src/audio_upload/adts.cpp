/*
 * Measures an AAC packet by walking its ADTS headers: each parsed length cuts one frame off the
 * front, and the next header is read from what remains. The sum is then weighed against the
 * config's single frame.
 */
#include "audio_upload/adts.h"

#include <array>

namespace audio_upload {
namespace {

using u128 = unsigned __int128;

constexpr std::array<std::uint32_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};

// The cast keeps 0xFF from turning negative where char is signed.
std::uint32_t byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

}  // namespace

bool opens_with_adts_sync(std::string_view bytes) {
  return bytes.size() >= 2 && byte(bytes, 0) == 0xFF && (byte(bytes, 1) & 0xF0) == 0xF0;
}

std::optional<AdtsFrame> adts_frame(std::string_view bytes) {
  if (bytes.size() < 7 || !opens_with_adts_sync(bytes)) return std::nullopt;
  const std::uint32_t layer = (byte(bytes, 1) >> 1) & 3;
  const bool checksum = (byte(bytes, 1) & 1) == 0;
  const std::uint32_t rate_index = (byte(bytes, 2) >> 2) & 0x0F;
  // Thirteen bits over three bytes: 0x80, 0x2E, 0x7F give 0 | 368 | 3 = 371.
  const std::size_t length = (byte(bytes, 3) & 3) << 11 | byte(bytes, 4) << 3 | byte(bytes, 5) >> 5;
  const std::uint32_t blocks = (byte(bytes, 6) & 3) + 1;
  // The minimum length also guarantees that the caller's loop advances, and the maximum keeps its
  // remove_prefix within the packet.
  if (layer != 0 || rate_index >= kRates.size() || length < (checksum ? 9u : 7u) || length > bytes.size()) {
    return std::nullopt;
  }
  return AdtsFrame{kRates[rate_index], blocks, length};
}

std::optional<PacketSamples> aac_packet_samples(std::string_view packet, const AacFraming& config) {
  const PacketSamples raw{config.samples, config.rate};
  if (!opens_with_adts_sync(packet)) return raw;
  // Each frame is counted in units of the clock every ADTS rate divides.
  std::uint64_t units = 0;
  while (!packet.empty()) {
    const std::optional<AdtsFrame> frame = adts_frame(packet);
    if (!frame) return std::nullopt;
    // The division is exact: one block at 44,100 Hz adds 1024 * 640 = 655,360 units.
    units += std::uint64_t{frame->blocks} * 1024 * (kAdtsClock / frame->rate);
    packet.remove_prefix(frame->length);
  }
  // The longer of the two, compared without dividing; the config's frame
  // when they are as long.
  if (u128(units) * config.rate <= u128(config.samples) * kAdtsClock) return raw;
  return PacketSamples{units, kAdtsClock};
}

}  // namespace audio_upload
