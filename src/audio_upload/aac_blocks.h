#pragma once
// Raw AAC data blocks read as a decoder reads them, to tell where each ends
// and whether it plays: every syntax element up to ID_END, the channel
// streams through their Huffman codes (section data, scale factors, pulse,
// TNS and gain-control data, spectral data with its sign bits and escapes),
// the data, fill and program-config elements by their own lengths, nothing
// dequantised or transformed. One pass, linear in the bits.
//
// The decoder reads a packet block by block: a block ends at ID_END and the
// byte after it; unless the rest of the packet is zero bytes it is read as
// the next block, the next packet a decoder is given. A block that opens
// with the ADTS sync word has its header read first, and the header's
// profile and rate hold for the blocks after it, in that packet and the
// next ones: they are read with them. The rate the frames play at is the
// packet reader's to judge (aac_packets.h), from what the block tells of
// its header's channel configuration, its program configs and channels. A
// block that holds a channel (single, pair, LFE or coupling channel) plays
// one frame; one holding only data, fill or a program config plays none.
//
// Where the decoder would stop on a block (a bitstream error, an element
// read past the bytes, an element repeated a third time), the block is not
// read. The decoder also stops on elements its channel configuration does
// not map, and drops the rest of the packet; those are read here, and the
// block tells its channel elements, so that the packet reader can refuse a
// track where what follows such a block would change the rate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace audio_upload::aac {

// What the syntax of a block depends on: the object type (1 Main, 2 LC, 3
// SSR, 4 LTP), the sampling-frequency index, and frames of 960 lines.
struct Syntax {
  std::uint8_t object_type = 2;
  std::uint8_t rate_index = 0;
  bool frame_of_960 = false;
  bool operator==(const Syntax&) const = default;
};

struct Block {
  std::size_t length = 0;   // in bytes, to the byte after ID_END
  bool plays = false;       // it holds a channel: one frame
  bool coupling_only = false;  // its only channels are coupling channels
  // The channel configuration of the ADTS header it opens with; none
  // without one.
  std::optional<std::uint8_t> adts_channels;
  std::uint8_t programs = 0;  // program-config elements, up to 2
  // Its channel elements: single or pair channels, and LFE or coupling
  // channels, each up to 2.
  std::uint8_t singles_and_pairs = 0;
  std::uint8_t others = 0;
  // The same by type and tag: a bit for each, at type × 16 + tag (0
  // single, 1 pair, 2 coupling, 3 LFE).
  std::uint64_t elements = 0;
  // It holds one program config, and every channel element after it, of
  // a type and tag that program config lists, and no more channels than
  // a decoder lays out.
  bool program_maps_channels = false;
  // A fill element after a channel carries spectral band replication: a
  // decoder then plays twice the frame's samples, at a rate it doubles
  // only where its output follows the rate the block is read at.
  bool sbr = false;
};

// The block at the front of `bytes`, read with `syntax`, which an ADTS
// header at its front changes; none where a decoder stops on it.
std::optional<Block> read_block(std::string_view bytes, Syntax& syntax);

}  // namespace audio_upload::aac
