#pragma once
// What the container reader is shown of an upload, so that it never
// inflates anything. The reader inflates, while it opens a file, content
// it never hands out as a packet: an ID3v2 frame may be zlib-compressed
// (in the tags it reads in front of any container and in a WAVE file's
// "id3 " chunk), and a Matroska track's ContentEncoding compresses its
// CodecPrivate and its frames (zlib, bzip2, LZO). None of it is charged
// to anything there, nor does the reader ask its interrupt hook while it
// inflates: a few kilobytes would take gigabytes and minutes.
//
// So the reader is shown the upload without them, found by structure:
// - the ID3v2 tags it would read at the front are left out (the view
//   starts past them), as the reader itself matches and sizes them;
// - in a WAVE file, every ID3v2 tag a chunk of that name holds gets a
//   version byte that no tag has, so the reader skips the chunk by its
//   size;
// - in a Matroska file, every ContentEncodings element of every Tracks
//   element the bytes hold (wherever the reader might find one) becomes
//   Void elements of the same size, and the measurement decodes the one
//   track it measures itself, charging what it inflates before it
//   inflates it (measure.cpp).
// The bytes as shown are walked again, as the reader reads them: no
// encoding may be left, nor any Tracks element hold other entries than
// the first walk found. A byte the reader is shown in place of the
// upload's never lies in a packet it hands out: the measurement checks
// each packet's place.
//
// Linear in the bytes: each Tracks element found is walked once a walk, by
// its children's sizes, and each walk takes at most a step per byte.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace audio_upload {

// A Matroska track entry, and how its frames and CodecPrivate were coded
// where the view hides its ContentEncodings from the reader.
struct TrackCoding {
  std::string_view codec;  // its CodecID
  std::uint64_t type = 0;  // its TrackType: the reader makes an audio stream of 2 alone
  bool whole = false;      // its children were read to its end
  bool coded = false;      // it had a ContentEncoding
  // One encoding of type 0 (compression), with its fields read; false
  // where the track has several, an encryption or a field no reader reads.
  bool one_compression = false;
  std::uint64_t scope = 1;      // 1 frames, 2 CodecPrivate
  std::uint64_t algorithm = 0;  // 0 zlib, 1 bzip2, 2 LZO, 3 header stripping
  std::string_view settings;    // the bytes header stripping takes off
  bool operator==(const TrackCoding&) const = default;
};

struct ReaderView {
  // What the reader reads: the upload past its leading ID3v2 tags.
  std::string_view bytes;
  // Bytes shown in place of the upload's, by place in `bytes`, in order.
  std::vector<std::pair<std::size_t, std::uint8_t>> patches;
  // The track entries of the Tracks elements walked, where the view hides
  // any ContentEncodings (none otherwise).
  std::vector<TrackCoding> codings;
  // Tracks elements the view hides encodings in whose tracks cannot be
  // told from one another, or a walk that ran out of steps: the upload is
  // not measured.
  bool refused = false;
};

ReaderView reader_view(std::string_view upload);

// The length of the ID3v2 tag the reader matches at the front of `bytes`
// (its header, its body and a footer where flagged); 0 where none opens
// them.
std::size_t id3v2_tag_length(std::string_view bytes);

}  // namespace audio_upload
