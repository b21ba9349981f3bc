#include "audio_upload/measure.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}
#include <zlib.h>

#include "audio_upload/aac_bits.h"
#include "audio_upload/aac_codebooks.h"
#include "audio_upload/aac_packets.h"
#include "audio_upload/flac_frames.h"
#include "audio_upload/mp4_tables.h"
#include "audio_upload/reader_view.h"
#include "audio_upload/sample_sum.h"
#include "text/ascii.h"

namespace audio_upload {
namespace {

using u128 = unsigned __int128;

constexpr int kIoBufferSize = 64 * 1024;
// The CPU time a measurement may take, a guard for what no structure check
// covers. The honest upload with the most packets a byte is Opus of 2.5 ms
// frames at its lowest rate: in Ogg 5.6 MiB an hour, 1.44 M packets that
// the reader takes 1.7 to 3.3 us each for (more on a loaded machine), up to
// 0.85 s a MiB. Three seconds a MiB give that more than three times over:
// four hours, 22.5 MiB, take up to 19 s of 70.
constexpr std::chrono::nanoseconds kBaseCpu = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kCpuPerMebibyte = std::chrono::seconds(3);
// Reading the thread's CPU clock is a system call: the packet loop asks
// every so many packets.
constexpr std::size_t kPacketsPerBudgetCheck = 64;
// No single allocation of the container reader may exceed this: the largest
// upload (26,214,400 bytes) plus room, never what a header merely declares.
constexpr std::size_t kMaxSingleAllocation = 32 * 1024 * 1024;

// The packet bytes the container reader may hand out for an upload of
// `upload_bytes`. Honest packets hold the upload's bytes once, and a few
// bytes more a packet where a muxer stripped a header that every frame
// repeats (MP3 in Matroska: 4 bytes of a frame of 48 or more); inflated
// content past a quarter more is refused.
std::uint64_t packet_bytes_allowed(std::size_t upload_bytes) {
  return upload_bytes + upload_bytes / 4 + 64 * 1024;
}

// Demuxers that may open an upload, by the names libavformat gives them.
// An ISO-MP4 file is never given to the reader: its own tables measure it
// (mp4_tables.h).
constexpr const char* kDemuxerWhitelist = "matroska,webm,ogg,wav,flac,mp3";
constexpr std::array<std::string_view, 5> kDemuxers = {"matroska,webm", "ogg", "wav", "flac", "mp3"};
// Containers whose MP3 and PCM packet durations are trusted, and whose
// FLAC is counted from its frames' headers.
constexpr std::array<std::string_view, 3> kNativeDemuxers = {"wav", "flac", "mp3"};

// Streams the container reader may open: a sound track beside pictures and
// chapters, as many as an MP4 movie may hold, and as many cover pictures. It
// allocates for each before a packet is read.
constexpr int kMaxStreams = 2 * static_cast<int>(kMaxMp4Tracks);

void silent_log(void*, int, const char*, va_list) {}

void set_up_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback(silent_log);
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxSingleAllocation);
  });
}

// Nothing an upload names is ever opened.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

std::uint64_t thread_cpu_nanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// The CPU time one measurement may still take on its thread. Once spent it
// stays spent, so every later check answers the same.
class CpuBudget {
 public:
  explicit CpuBudget(std::chrono::nanoseconds allowed)
      : until_(thread_cpu_nanos() + static_cast<std::uint64_t>(std::max<std::int64_t>(allowed.count(), 0))) {}

  bool spent() {
    spent_ = spent_ || thread_cpu_nanos() > until_;
    return spent_;
  }

 private:
  std::uint64_t until_;
  bool spent_ = false;
};

// The container reader's interrupt hook, for the steps where it asks; from
// memory it asks seldom, so the reads below and the packet loop ask too.
int budget_spent(void* opaque) { return static_cast<CpuBudget*>(opaque)->spent() ? 1 : 0; }

struct Memory {
  const ReaderView* view = nullptr;
  std::size_t pos = 0;
  CpuBudget* budget = nullptr;
};

// Reads and seeks are where the reader comes back to the bytes, so the
// budget is asked there too. The reader is shown the view's bytes.
int read_memory(void* opaque, std::uint8_t* buf, int size) {
  auto* m = static_cast<Memory*>(opaque);
  if (m->budget->spent()) return AVERROR_EXIT;
  const std::string_view bytes = m->view->bytes;
  std::size_t n = std::min(static_cast<std::size_t>(size), bytes.size() - m->pos);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, bytes.data() + m->pos, n);
  const auto& patches = m->view->patches;
  auto p = std::lower_bound(patches.begin(), patches.end(), std::pair<std::size_t, std::uint8_t>(m->pos, 0));
  for (; p != patches.end() && p->first < m->pos + n; ++p) buf[p->first - m->pos] = p->second;
  m->pos += n;
  return static_cast<int>(n);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  if (m->budget->spent()) return AVERROR_EXIT;
  auto size = static_cast<std::int64_t>(m->view->bytes.size());
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<std::int64_t>(m->pos);
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset > size || offset < -base || base + offset > size) return AVERROR(EINVAL);
  m->pos = static_cast<std::size_t>(base + offset);
  return base + offset;
}

// Owns what libavformat allocates for one reading of the bytes, and its
// place in them.
struct Demuxer {
  Memory memory;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;

  ~Demuxer() {
    av_packet_free(&packet);
    avformat_close_input(&format);  // a custom reader stays open: freed below
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// The container over `bytes`, as one of the accepted demuxers reads it;
// none when none does.
std::unique_ptr<Demuxer> open_container(const ReaderView& view, const std::string& name, CpuBudget& budget) {
  auto d = std::make_unique<Demuxer>();
  d->memory.view = &view;
  d->memory.budget = &budget;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return nullptr;
  d->io = avio_alloc_context(buffer, kIoBufferSize, 0, &d->memory, read_memory, nullptr, seek_memory);
  if (d->io == nullptr) {
    av_free(buffer);
    return nullptr;
  }
  d->format = avformat_alloc_context();
  if (d->format == nullptr) return nullptr;
  d->format->pb = d->io;
  d->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  d->format->io_open = refuse_open;
  d->format->interrupt_callback = {budget_spent, &budget};
  d->format->max_streams = kMaxStreams;
  d->format->format_whitelist = av_strdup(kDemuxerWhitelist);
  d->format->protocol_whitelist = av_strdup("");
  if (d->format->format_whitelist == nullptr || d->format->protocol_whitelist == nullptr) return nullptr;
  // On failure the context is freed by the call itself.
  if (avformat_open_input(&d->format, name.c_str(), nullptr, nullptr) < 0) return nullptr;
  const std::string_view demuxer = d->format->iformat->name;
  if (std::find(kDemuxers.begin(), kDemuxers.end(), demuxer) == kDemuxers.end()) return nullptr;
  return d;
}

// The container's one audio track; none when it has none or more.
const AVStream* audio_track(const AVFormatContext& format) {
  const AVStream* track = nullptr;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream* s = format.streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (track != nullptr) return nullptr;
    track = s;
  }
  return track;
}

enum class Rule : std::uint8_t { none, opus, aac, time_base, flac_frames };

bool is_pcm(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return true;
    default:
      return false;
  }
}

Rule rule_for(AVCodecID id, bool native) {
  if (id == AV_CODEC_ID_OPUS) return Rule::opus;
  if (id == AV_CODEC_ID_AAC) return Rule::aac;
  if (id == AV_CODEC_ID_FLAC) return native ? Rule::flac_frames : Rule::none;
  if (id == AV_CODEC_ID_MP3 || is_pcm(id)) {
    return native ? Rule::time_base : Rule::none;
  }
  return Rule::none;
}

// The extension hint, when it is a plain word (it only steers probing).
std::string probe_name(std::string_view hint) {
  std::string word = text::ascii_lowercase(hint);
  bool plain = word.size() <= 16 && std::all_of(word.begin(), word.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
               });
  return "upload." + (plain ? word : std::string());
}

// `total` units of 1/`per_second` seconds, rounded down to whole
// milliseconds; none for less than one or more than 64 bits hold.
std::optional<std::uint64_t> whole_milli(u128 total, u128 per_second) {
  if (per_second == 0 || total > std::numeric_limits<u128>::max() / 1000u) return std::nullopt;
  const u128 milli = total * 1000u / per_second;
  if (milli == 0 || milli > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(milli);
}

std::optional<std::uint64_t> whole_milli(const SampleSum& sum) {
  if (sum.spoiled()) return std::nullopt;
  return whole_milli(sum.units(), sum.per_second());
}

// An AudioSpecificConfig's object type, escaped past 30.
std::uint32_t object_type(aac::Bits& bits) {
  const std::uint32_t type = bits.read(5);
  return type == 31 ? 32 + bits.read(6) : type;
}

// A sampling frequency by its index, or written out; 0 for a reserved
// index.
std::uint32_t sampling_rate(aac::Bits& bits, std::uint32_t& index) {
  index = bits.read(4);
  return index == 15 ? bits.read(24) : aac::sampling_frequency(index);
}

// Adds to `total` the longer of `units` of 1/`per_second` s (the reader's
// duration of an MPEG audio packet) and the frame its header names.
bool longer_of(SampleSum& total, u128 units, unsigned per_second, const MpegAudioFrame& frame) {
  if (units * frame.rate >= u128(frame.samples) * per_second) return total.add(units, per_second);
  return total.add(frame.samples, frame.rate);
}


// What the measured packets may hold in all: every byte the reader hands
// out and every byte the measurement inflates, each charged before it is
// read or made.
class Allowance {
 public:
  explicit Allowance(std::uint64_t allowed) : allowed_(allowed) {}

  bool charge(std::uint64_t n) {
    if (n > allowed_ - charged_) return false;
    charged_ += n;
    return true;
  }
  void refund(std::uint64_t n) { charged_ -= n; }
  std::uint64_t left() const { return allowed_ - charged_; }

 private:
  std::uint64_t allowed_;
  std::uint64_t charged_ = 0;
};

// The whole zlib stream `in`, inflated into `out` a piece at a time: each
// piece is charged before it is inflated (what it did not fill is given
// back), and the CPU budget is asked before each after the first (the
// packet loop asks between packets), so what a stream costs in time
// follows the allowance, whatever it inflates to. A frame or config of the
// codecs measured is a few KiB (an AAC frame of 48 channels 36 KiB): one
// past 1 MiB is not one, so what a measurement holds of it stays within
// that. False for a stream that does not end, or ends past either bound.
bool inflate_charged(std::string_view in, std::string& out, Allowance& allowance, CpuBudget& budget) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kMostInflated = 1024 * 1024;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int rc = Z_OK;
  while (rc == Z_OK) {
    const std::size_t filled = out.size();
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>({kPiece, allowance.left(), kMostInflated - filled}));
    if (filled > 0 && budget.spent()) break;
    if (piece == 0) {
      // At a bound: the stream may still end here, making no more.
      Bytef none = 0;
      z.next_out = &none;
      z.avail_out = 1;
      rc = inflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0) rc = Z_BUF_ERROR;
      break;
    }
    if (!allowance.charge(piece)) break;
    out.resize(filled + piece);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
    z.avail_out = static_cast<uInt>(piece);
    rc = inflate(&z, Z_NO_FLUSH);
    allowance.refund(z.avail_out);
    out.resize(filled + piece - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// The coding the reader view hid for the measured track, and whether the
// measurement decodes it as the reader would have. The reader makes its
// audio streams of the entries of track type 2 alone, and says not which:
// where any of them was coded, the one audio track must be the one such
// entry. It is decoded where it has one compression, by
// zlib or header stripping (no muxer in use writes bzip2 or LZO, which are
// refused), and a compressed CodecPrivate only where the measurement reads
// it (AAC's config) or no reader does (Opus): the reader would read any
// other from its coded bytes, as a codec it then reports.
struct HiddenCoding {
  std::optional<TrackCoding> coding;
  bool refused = false;
};

HiddenCoding hidden_coding(const ReaderView& view) {
  HiddenCoding out;
  std::size_t audio = 0;
  bool coded = false;
  for (const TrackCoding& c : view.codings) {
    if (c.type != 2) continue;
    ++audio;
    coded = coded || c.coded;
    if (c.coded) out.coding = c;
  }
  out.refused = coded && audio != 1;
  if (!out.coding || out.refused) return out;
  const TrackCoding& c = *out.coding;
  const bool decoded = c.one_compression && (c.algorithm == 0 || c.algorithm == 3);
  const bool private_read = (c.scope & 2) == 0 || c.codec.starts_with("A_AAC") || c.codec == "A_OPUS";
  out.refused = !decoded || !private_read;
  return out;
}

// `coded` (a frame, or the CodecPrivate) as the reader would have decoded
// it, in `scratch`, charged; none where it does not decode within the
// allowance.
std::optional<std::string_view> decoded(std::string_view coded, const TrackCoding& coding, std::string& scratch,
                                        Allowance& allowance, CpuBudget& budget) {
  if (coding.algorithm == 3) {
    if (!allowance.charge(coding.settings.size() + coded.size())) return std::nullopt;
    scratch.assign(coding.settings);
    scratch.append(coded);
    return scratch;
  }
  if (!inflate_charged(coded, scratch, allowance, budget)) return std::nullopt;
  return scratch;
}

// Whether a byte the reader view replaced may lie within a packet of the
// measured track, from the packet's place and size. Matroska's packets
// share their block's place, laced: the block's header and lacing are
// allowed for.
class PatchedPackets {
 public:
  PatchedPackets(const ReaderView& view, bool blocks) : patches_(view.patches), blocks_(blocks) {}

  bool touched(std::int64_t pos, std::size_t size) {
    if (patches_.empty()) return false;
    if (pos < 0) return true;
    const auto at = static_cast<std::uint64_t>(pos);
    if (at != block_) {
      block_ = at;
      extent_ = blocks_ ? kBlockHeader : 0;
    }
    extent_ += size + (blocks_ ? size / 255 + kLaceSize : 0);
    auto p = std::lower_bound(patches_.begin(), patches_.end(), std::pair<std::size_t, std::uint8_t>(at, 0));
    return p != patches_.end() && p->first < at + extent_;
  }

 private:
  // A block's element header and its own (track, timecode, flags, lace
  // count), and the most lacing a frame takes.
  static constexpr std::uint64_t kBlockHeader = 12 + 8;
  static constexpr std::uint64_t kLaceSize = 9;
  const std::vector<std::pair<std::size_t, std::uint8_t>>& patches_;
  bool blocks_;
  std::uint64_t block_ = ~std::uint64_t{0};
  std::uint64_t extent_ = 0;
};

}  // namespace

std::optional<AacFraming> aac_framing(std::string_view audio_specific_config) {
  aac::Bits bits(audio_specific_config);
  std::uint32_t type = object_type(bits);
  std::uint32_t rate_index = 0;
  const std::uint32_t rate = sampling_rate(bits, rate_index);
  const std::uint32_t channels = bits.read(4);
  // Explicit SBR (5) and parametric stereo (29) name the output rate and
  // then the core coder; the core's rate, read above, times its frames.
  if (type == 5 || type == 29) {
    std::uint32_t output_index = 0;
    if (sampling_rate(bits, output_index) == 0) return std::nullopt;
    type = object_type(bits);
  }
  std::uint32_t long_frame = 0;
  switch (type) {
    case 1:   // main
    case 2:   // low complexity
    case 3:   // scalable sample rate
    case 4:   // long-term prediction
    case 17:  // error-resilient low complexity
      long_frame = 1024;
      break;
    case 23:  // low delay
      long_frame = 512;
      break;
    default:
      return std::nullopt;
  }
  // The frame-length flag, first of the coder's specific config: 1024 or
  // 960 (512 or 480 for low delay) samples a frame.
  const bool short_frame = bits.flag();
  if (bits.overrun() || rate == 0) return std::nullopt;
  return AacFraming{short_frame ? long_frame / 16 * 15 : long_frame, rate, static_cast<std::uint8_t>(type),
                    static_cast<std::uint8_t>(rate_index), static_cast<std::uint8_t>(channels)};
}

std::optional<std::uint32_t> opus_packet_samples(std::string_view packet) {
  if (packet.empty()) return std::nullopt;
  auto toc = static_cast<std::uint8_t>(packet[0]);
  std::uint32_t frame = 0;
  if (toc < 0x60) {
    constexpr std::uint32_t kSilk[] = {480, 960, 1920, 2880};
    frame = kSilk[(toc >> 3) & 3];
  } else if (toc < 0x80) {
    frame = (toc >> 3) & 1 ? 960 : 480;
  } else {
    constexpr std::uint32_t kCelt[] = {120, 240, 480, 960};
    frame = kCelt[(toc >> 3) & 3];
  }
  std::uint32_t frames = 0;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (packet.size() < 2) return std::nullopt;
      frames = static_cast<std::uint8_t>(packet[1]) & 0x3F;
  }
  std::uint32_t samples = frame * frames;
  if (frames == 0 || samples > 5760) return std::nullopt;
  return samples;
}

std::optional<MpegAudioFrame> mpeg_audio_frame(std::string_view packet) {
  if (packet.size() < 4) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(packet[i]); };
  if (byte(0) != 0xFF || (byte(1) & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version = byte(1) >> 3 & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
  const unsigned layer = byte(1) >> 1 & 3;    // 1 layer III, 2 layer II, 3 layer I
  const unsigned bitrate = byte(2) >> 4;
  const unsigned rate_index = byte(2) >> 2 & 3;
  if (version == 1 || layer == 0 || bitrate == 15 || rate_index == 3) return std::nullopt;
  constexpr std::uint32_t kMpeg1Rates[] = {44100, 48000, 32000};
  const std::uint32_t rate = kMpeg1Rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const std::uint32_t samples = layer == 3 ? 384 : layer == 1 && version != 3 ? 576 : 1152;
  return MpegAudioFrame{samples, rate};
}

std::chrono::nanoseconds measurement_cpu_budget(std::size_t upload_bytes) {
  return kBaseCpu + kCpuPerMebibyte * static_cast<std::int64_t>(upload_bytes / (1024 * 1024) + 1);
}

std::optional<std::uint64_t> measure_upload(std::string_view bytes, std::string_view container_hint,
                                            std::uint64_t limit_milli) {
  return measure_upload(bytes, container_hint, limit_milli, measurement_cpu_budget(bytes.size()));
}

std::optional<std::uint64_t> measure_upload(std::string_view bytes, std::string_view container_hint,
                                            std::uint64_t limit_milli, std::chrono::nanoseconds cpu) {
  set_up_once();
  CpuBudget budget(cpu);
  // An MP4 file is measured from its own tables, whatever is wrong with it:
  // it is never handed on to the container reader.
  const Mp4Check mp4 = check_mp4_tables(bytes);
  if (mp4.tables != Mp4Tables::none) {
    if (mp4.tables != Mp4Tables::consistent || !mp4.duration || budget.spent()) return std::nullopt;
    return whole_milli(mp4.duration->units, mp4.duration->per_second);
  }
  const std::string name = probe_name(container_hint);
  const ReaderView view = reader_view(bytes);
  if (view.refused) return std::nullopt;
  std::unique_ptr<Demuxer> d = open_container(view, name, budget);
  if (d == nullptr || budget.spent()) return std::nullopt;
  const std::string_view demuxer = d->format->iformat->name;
  const bool native = std::find(kNativeDemuxers.begin(), kNativeDemuxers.end(), demuxer) !=
                kNativeDemuxers.end();

  const AVStream* track = audio_track(*d->format);
  if (track == nullptr) return std::nullopt;
  const AVCodecID codec = track->codecpar->codec_id;
  const Rule rule = rule_for(codec, native);
  if (rule == Rule::none) return std::nullopt;
  const int sample_rate = track->codecpar->sample_rate;
  if (rule == Rule::aac && sample_rate <= 0) return std::nullopt;
  const HiddenCoding hidden = hidden_coding(view);
  if (hidden.refused) return std::nullopt;
  const bool coded_frames = hidden.coding && (hidden.coding->scope & 1) != 0;
  // The bytes of every packet the reader hands out, and of every frame
  // and config the measurement decodes, are charged against the upload's
  // before they are read: a track whose content is compressed may inflate
  // far past its bytes, and what is inflated would be read again block by
  // block.
  Allowance allowance(packet_bytes_allowed(bytes.size()));
  std::string scratch;
  // AAC packets are read for the frames of the core coder they hold,
  // whatever rate the track declares: without the config that says how
  // long a frame is, the audio is not measured.
  std::optional<AacPackets> aac;
  if (rule == Rule::aac) {
    if (track->codecpar->extradata == nullptr || track->codecpar->extradata_size <= 0) return std::nullopt;
    std::optional<std::string_view> config(std::in_place,
                                           reinterpret_cast<const char*>(track->codecpar->extradata),
                                           static_cast<std::size_t>(track->codecpar->extradata_size));
    if (hidden.coding && (hidden.coding->scope & 2) != 0) {
      config = decoded(*config, *hidden.coding, scratch, allowance, budget);
      if (!config) return std::nullopt;
    }
    const std::optional<AacFraming> framing = aac_framing(*config);
    if (!framing) return std::nullopt;
    aac.emplace(*framing);
  }
  if (rule == Rule::time_base && (track->time_base.num <= 0 || track->time_base.den <= 0)) {
    return std::nullopt;
  }
  if (rule == Rule::flac_frames) {
    // Every frame of the stream, from the headers in its bytes: the
    // reader's packets can hold several, or a joined file's metadata.
    const std::optional<SampleSum> sum =
        flac_stream_samples(view.bytes, static_cast<std::uint32_t>(std::max(sample_rate, 0)));
    if (!sum || budget.spent()) return std::nullopt;
    return whole_milli(*sum);
  }

  d->packet = av_packet_alloc();
  if (d->packet == nullptr) return std::nullopt;
  // Every packet of the track is counted exactly, in units of a second
  // that the rates met all divide, and the total is rounded down once, to
  // whole milliseconds: a 2 s file measures 2,000 ms whatever its packet
  // sizes.
  SampleSum total;
  // A demuxer yields at most about one packet per byte; more means it is
  // going round in circles.
  const std::size_t max_packets = bytes.size() + 1024;
  PatchedPackets patched(view, demuxer == "matroska,webm");
  std::optional<MpegAudioFrame> last_mpeg_frame;
  for (std::size_t packets = 0; !total.longer_than(limit_milli); ++packets) {
    if (packets > max_packets) return std::nullopt;
    if (packets % kPacketsPerBudgetCheck == 0 && budget.spent()) return std::nullopt;
    int rc = av_read_frame(d->format, d->packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return std::nullopt;
    std::string_view data(reinterpret_cast<const char*>(d->packet->data),
                          static_cast<std::size_t>(std::max(d->packet->size, 0)));
    const bool measured = d->packet->stream_index == track->index;
    if (measured && patched.touched(d->packet->pos, data.size())) return std::nullopt;
    if (measured && coded_frames) {
      const std::optional<std::string_view> frame = decoded(data, *hidden.coding, scratch, allowance, budget);
      if (!frame) return std::nullopt;
      data = *frame;
    } else if (!allowance.charge(data.size())) {
      return std::nullopt;
    }
    bool counted = true;
    if (!measured) {
      // Another track's packet is skipped.
    } else if (rule == Rule::opus) {
      const std::optional<std::uint32_t> samples = opus_packet_samples(data);
      counted = samples && total.add(*samples, 48'000);
    } else if (rule == Rule::aac) {
      // The frames the packet holds, as a decoder reads them.
      const std::optional<PacketSamples> samples = aac->next(data);
      counted = samples && total.add(samples->samples, samples->rate);
    } else if (d->packet->duration < 0) {
      counted = false;
    } else {
      const u128 units = u128(static_cast<std::uint64_t>(d->packet->duration)) *
                         static_cast<unsigned>(track->time_base.num);
      const auto per_second = static_cast<unsigned>(track->time_base.den);
      const std::optional<MpegAudioFrame> frame =
          codec == AV_CODEC_ID_MP3 ? mpeg_audio_frame(data) : std::nullopt;
      if (!frame) {
        counted = total.add(units, per_second);
      } else {
        counted = longer_of(total, units, per_second, *frame);
        if (last_mpeg_frame && last_mpeg_frame->rate != frame->rate) {
          const MpegAudioFrame longer =
              u128(frame->samples) * last_mpeg_frame->rate >= u128(last_mpeg_frame->samples) * frame->rate
                  ? *frame
                  : *last_mpeg_frame;
          counted = counted && total.add(longer.samples, longer.rate);
        }
        last_mpeg_frame = frame;
      }
    }
    av_packet_unref(d->packet);
    if (!counted) return std::nullopt;
  }
  if (budget.spent()) return std::nullopt;
  // Parsing may have told a different codec than the header did (an upload
  // cut short at the limit is refused whatever its codec).
  if (!total.longer_than(limit_milli) && track->codecpar->codec_id != codec) return std::nullopt;
  return whole_milli(total);
}

}  // namespace audio_upload
