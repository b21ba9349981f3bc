// The MP4 walk over any bytes: it reads only what the boxes hold (the
// sanitizers watch), a file is taken for an MP4 by its first box alone,
// the samples of a file it passes take no more than a byte each, and a
// duration is found only in a file it passes.
//
// A duration found is judged against a reference reading of the same
// file, done here in the simplest way: the one AAC track's samples located
// by its chunk offsets, sample-to-chunk runs and sizes, then those of its
// movie fragments' runs (by each track fragment's base, or its movie
// fragment's start, each run's data offset or the end of the run before,
// and the sizes the run, its fragment's header or the movie's defaults
// give), each handed in order to the packet reader (a decoder's reading of
// what each packet plays, aac_packets.h). The walk counts every such
// sample at least once and may leave out only the encoder's priming (four
// frames of the config): the duration is never below the reference less
// that. An honest seed (an encoder's or muxer's file) is measured.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_upload/aac_packets.h"
#include "audio_upload/measure.h"
#include "audio_upload/mp4_tables.h"
#include "fuzz_input.h"
#include "honest_seeds.h"

namespace {

using Bytes = std::string_view;

std::uint64_t big(Bytes b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

struct Box {
  Bytes type;
  Bytes body;
};

// The boxes directly inside `b`, as far as their sizes fit.
std::vector<Box> boxes(Bytes b) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at + 8 <= b.size()) {
    std::uint64_t size = big(b, at, 4);
    std::size_t head = 8;
    if (size == 1) {
      if (at + 16 > b.size()) break;
      size = big(b, at + 8, 8);
      head = 16;
    } else if (size == 0) {
      size = b.size() - at;
    }
    if (size < head || size > b.size() - at) break;
    out.push_back({b.substr(at + 4, 4), b.substr(at + head, size - head)});
    at += size;
  }
  return out;
}

std::optional<Bytes> child(Bytes b, Bytes type) {
  for (const Box& box : boxes(b)) {
    if (box.type == type) return box.body;
  }
  return std::nullopt;
}

// An MPEG-4 descriptor's body at `at` in `b`: its tag, then a length in
// up to four bytes of seven bits each.
std::optional<Bytes> descriptor(Bytes b, std::size_t& at, std::uint8_t& tag) {
  if (at >= b.size()) return std::nullopt;
  tag = static_cast<std::uint8_t>(b[at++]);
  std::size_t length = 0;
  for (int i = 0; i < 4 && at < b.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(b[at++]);
    length = length << 7 | (c & 0x7F);
    if ((c & 0x80) == 0) break;
  }
  if (length > b.size() - at) return std::nullopt;
  const Bytes body = b.substr(at, length);
  at += length;
  return body;
}

// The AudioSpecificConfig of an esds box: the ES descriptor, its decoder
// config, and the decoder-specific info inside that.
std::optional<Bytes> audio_config(Bytes esds) {
  if (esds.size() < 4) return std::nullopt;
  std::size_t at = 4;
  std::uint8_t tag = 0;
  const std::optional<Bytes> es = descriptor(esds, at, tag);
  if (!es || tag != 3 || es->size() < 3) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>((*es)[2]);
  std::size_t in_es = 3 + ((flags & 0x80) ? 2 : 0);
  if ((flags & 0x40) && in_es < es->size()) in_es += 1 + static_cast<std::uint8_t>((*es)[in_es]);
  if (flags & 0x20) in_es += 2;
  const std::optional<Bytes> decoder = descriptor(*es, in_es, tag);
  if (!decoder || tag != 4 || decoder->size() < 13) return std::nullopt;
  std::size_t in_decoder = 13;
  const std::optional<Bytes> specific = descriptor(*decoder, in_decoder, tag);
  if (!specific || tag != 5) return std::nullopt;
  return specific;
}

// What the reference reading found: the seconds the track's samples play,
// one after another through the packet reader, and its config.
struct Reference {
  long double seconds = 0;
  audio_upload::AacFraming config;
};

// Hands the sample of `size` bytes at `at` to the packet reader; false
// where it is not inside the file.
bool play(Bytes file, std::uint64_t at, std::uint64_t size, audio_upload::AacPackets& packets, Reference& r) {
  if (at > file.size() || size > file.size() - at) return false;
  // A packet a decoder stops on plays nothing.
  if (const auto played = packets.next(file.substr(at, size))) {
    r.seconds += static_cast<long double>(played->samples) / played->rate;
  }
  return true;
}

// The samples of track `id`'s runs in the movie fragments after the
// movie, in file order; false where a fragment does not read plainly.
bool play_fragments(Bytes file, Bytes moov, std::uint64_t id, audio_upload::AacPackets& packets, Reference& r) {
  std::optional<std::uint64_t> movie_default_size;
  if (const std::optional<Bytes> mvex = child(moov, "mvex")) {
    for (const Box& trex : boxes(*mvex)) {
      if (trex.type == "trex" && trex.body.size() >= 24 && big(trex.body, 4, 4) == id) {
        movie_default_size = big(trex.body, 16, 4);
      }
    }
  }
  for (const Box& moof : boxes(file)) {
    if (moof.type != "moof") continue;
    const auto moof_start = static_cast<std::uint64_t>(moof.body.data() - file.data()) - 8;
    std::uint64_t implicit = moof_start;  // where a track fragment's data begins unless it says
    for (const Box& traf : boxes(moof.body)) {
      if (traf.type != "traf") continue;
      const std::optional<Bytes> tfhd = child(traf.body, "tfhd");
      if (!tfhd || tfhd->size() < 8) return false;
      const std::uint64_t flags = big(*tfhd, 1, 3);
      std::uint64_t base = (flags & 0x20000) != 0 ? moof_start : implicit;
      std::optional<std::uint64_t> default_size = movie_default_size;
      std::size_t at = 8;
      if ((flags & 0x01) != 0) {
        if (tfhd->size() < at + 8) return false;
        base = big(*tfhd, at, 8);
        at += 8;
      }
      at += (flags & 0x02) != 0 ? 4 : 0;
      at += (flags & 0x08) != 0 ? 4 : 0;
      if ((flags & 0x10) != 0) {
        if (tfhd->size() < at + 4) return false;
        default_size = big(*tfhd, at, 4);
      }
      const bool ours = big(*tfhd, 4, 4) == id;
      std::uint64_t next = base;
      for (const Box& trun : boxes(traf.body)) {
        if (trun.type != "trun") continue;
        if (trun.body.size() < 8) return false;
        const std::uint64_t run_flags = big(trun.body, 1, 3);
        const std::uint64_t count = big(trun.body, 4, 4);
        std::size_t field = 8;
        if ((run_flags & 0x01) != 0) {
          if (trun.body.size() < 12) return false;
          next = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(big(trun.body, 8, 4))));
          field += 4;
        }
        field += (run_flags & 0x04) != 0 ? 4 : 0;
        std::size_t each = 0;
        for (unsigned f : {0x100u, 0x200u, 0x400u, 0x800u}) each += (run_flags & f) != 0 ? 4 : 0;
        if (field > trun.body.size() || (each != 0 && count > (trun.body.size() - field) / each)) return false;
        if (each == 0 && count > file.size()) return false;
        const bool own_sizes = (run_flags & 0x200) != 0;
        if (!own_sizes && !default_size) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::uint64_t size =
              own_sizes ? big(trun.body, field + i * each + ((run_flags & 0x100) != 0 ? 4 : 0), 4) : *default_size;
          if (ours && !play(file, next, size, packets, r)) return false;
          next += size;
        }
      }
      implicit = next;
    }
  }
  return true;
}

std::optional<Reference> reference(Bytes file) {
  // The movie, before any fragment: fragments read first would change how
  // the packet reader reads the tables' samples.
  std::optional<Bytes> moov;
  for (const Box& box : boxes(file)) {
    if (box.type == "moof") return std::nullopt;
    if (box.type == "moov") {
      moov = box.body;
      break;
    }
  }
  if (!moov) return std::nullopt;
  std::optional<Reference> found;
  unsigned aac_tracks = 0;
  for (const Box& trak : boxes(*moov)) {
    if (trak.type != "trak") continue;
    const std::optional<Bytes> mdia = child(trak.body, "mdia");
    const std::optional<Bytes> minf = mdia ? child(*mdia, "minf") : std::nullopt;
    const std::optional<Bytes> stbl = minf ? child(*minf, "stbl") : std::nullopt;
    const std::optional<Bytes> stsd = stbl ? child(*stbl, "stsd") : std::nullopt;
    if (!stsd || stsd->size() < 8) continue;
    const std::vector<Box> entries = boxes(stsd->substr(8));
    if (entries.empty() || entries[0].type != "mp4a") continue;
    ++aac_tracks;
    const Bytes entry = entries[0].body;
    if (entry.size() < 28) return std::nullopt;
    const std::uint64_t version = big(entry, 8, 2);
    const std::size_t head = version == 0 ? 28 : version == 1 ? 44 : 64;
    if (entry.size() < head) return std::nullopt;
    std::optional<Bytes> esds = child(entry.substr(head), "esds");
    if (!esds) {
      const std::optional<Bytes> wave = child(entry.substr(head), "wave");
      if (wave) esds = child(*wave, "esds");
    }
    const std::optional<Bytes> asc = esds ? audio_config(*esds) : std::nullopt;
    const std::optional<audio_upload::AacFraming> framing = asc ? audio_upload::aac_framing(*asc) : std::nullopt;
    if (!framing) return std::nullopt;
    const std::optional<Bytes> stsz = child(*stbl, "stsz");
    const std::optional<Bytes> stsc = child(*stbl, "stsc");
    std::optional<Bytes> offsets = child(*stbl, "stco");
    const bool wide = !offsets;
    if (wide) offsets = child(*stbl, "co64");
    if (!stsz || !stsc || !offsets || stsz->size() < 12 || stsc->size() < 8 || offsets->size() < 8) {
      return std::nullopt;
    }
    const std::uint64_t fixed_size = big(*stsz, 4, 4);
    const std::uint64_t count = big(*stsz, 8, 4);
    const std::uint64_t runs = std::min<std::uint64_t>(big(*stsc, 4, 4), (stsc->size() - 8) / 12);
    const std::size_t offset_width = wide ? 8 : 4;
    const std::uint64_t chunks = std::min<std::uint64_t>(big(*offsets, 4, 4), (offsets->size() - 8) / offset_width);
    Reference r;
    r.config = *framing;
    audio_upload::AacPackets packets(*framing);
    std::uint64_t sample = 0;
    std::uint64_t run = 0;
    for (std::uint64_t chunk = 1; chunk <= chunks && sample < count; ++chunk) {
      while (run + 1 < runs && big(*stsc, 8 + 12 * (run + 1), 4) <= chunk) ++run;
      if (runs == 0 || big(*stsc, 8 + 12 * run, 4) > chunk) return std::nullopt;
      std::uint64_t at = big(*offsets, 8 + offset_width * (chunk - 1), offset_width);
      for (std::uint64_t i = big(*stsc, 8 + 12 * run + 4, 4); i > 0 && sample < count; --i, ++sample) {
        std::uint64_t size = fixed_size;
        if (size == 0) {
          if (12 + 4 * sample + 4 > stsz->size()) return std::nullopt;
          size = big(*stsz, 12 + 4 * sample, 4);
        }
        if (!play(file, at, size, packets, r)) return std::nullopt;
        at += size;
      }
    }
    const std::optional<Bytes> tkhd = child(trak.body, "tkhd");
    if (!tkhd || tkhd->size() < 24) return std::nullopt;
    const std::uint64_t id = big(*tkhd, (*tkhd)[0] == 1 ? 20 : 12, 4);
    if (!play_fragments(file, *moov, id, packets, r)) return std::nullopt;
    found = r;
  }
  if (aac_tracks != 1) return std::nullopt;
  return found;
}

}  // namespace

// In a fuzz run, the honest seeds are held to what the replay holds them to.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::run_honest_seeds(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using audio_upload::Mp4Tables;
  const std::string_view input = fuzz::bytes(data, size);
  const audio_upload::Mp4Check check = audio_upload::check_mp4_tables(input);
  fuzz::require(check.samples <= size, "every sample has a byte of its own");
  fuzz::require(!check.duration || check.tables == Mp4Tables::consistent, "only a file that holds is measured");
  fuzz::require(!fuzz::honest_seed || check.duration, "a file as an encoder or muxer writes it is measured");
  if (size >= 16) {
    const Mp4Tables half = audio_upload::check_mp4_tables(input.substr(0, size / 2)).tables;
    fuzz::require((half == Mp4Tables::none) == (check.tables == Mp4Tables::none), "the first box decides");
  }
  if (check.duration && check.duration->per_second != 0) {
    if (const std::optional<Reference> r = reference(input)) {
      const long double measured = static_cast<long double>(check.duration->units) / check.duration->per_second;
      const long double priming = 4.0L * r->config.samples / r->config.rate;
      fuzz::require(measured >= r->seconds - priming - 1e-9L,
                    "the duration is no less than the samples the tables and fragment runs state play, but for the priming");
    }
  }
  return 0;
}
