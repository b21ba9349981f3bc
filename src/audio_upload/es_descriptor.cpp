#include "audio_upload/es_descriptor.h"

#include <cstdint>

namespace audio_upload {
namespace {

// One descriptor of an elementary stream descriptor, taken from the front
// of `in`: a tag, a size in one to four bytes of seven bits, its body.
struct Descriptor {
  std::uint8_t tag = 0;
  std::string_view body;
};

std::optional<Descriptor> take_descriptor(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  Descriptor d{static_cast<std::uint8_t>(in[0]), {}};
  std::size_t at = 1;
  std::uint64_t size = 0;
  for (int i = 0;; ++i) {
    if (at >= in.size() || i == 4) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(in[at++]);
    size = size << 7 | (byte & 0x7Fu);
    if ((byte & 0x80u) == 0) break;
  }
  if (size > in.size() - at) return std::nullopt;
  d.body = in.substr(at, size);
  in.remove_prefix(at + size);
  return d;
}

std::optional<std::string_view> find_descriptor(std::string_view in, std::uint8_t tag) {
  while (std::optional<Descriptor> d = take_descriptor(in)) {
    if (d->tag == tag) return d->body;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> aac_config(std::string_view esds) {
  if (esds.size() < 4) return std::nullopt;
  const std::optional<std::string_view> stream = find_descriptor(esds.substr(4), 0x03);
  if (!stream || stream->size() < 3) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>((*stream)[2]);
  std::size_t at = 3;
  if ((flags & 0x80u) != 0) at += 2;  // the stream it depends on
  if ((flags & 0x40u) != 0) {         // a URL, by its length
    if (at >= stream->size()) return std::nullopt;
    at += 1 + static_cast<std::uint8_t>((*stream)[at]);
  }
  if ((flags & 0x20u) != 0) at += 2;  // the clock stream
  if (at > stream->size()) return std::nullopt;
  const std::optional<std::string_view> decoder = find_descriptor(stream->substr(at), 0x04);
  // The object type, the stream type, the buffer size and two bit rates.
  if (!decoder || decoder->size() < 13) return std::nullopt;
  const auto object = static_cast<std::uint8_t>((*decoder)[0]);
  if (object != 0x40 && (object < 0x66 || object > 0x68)) return std::nullopt;
  return find_descriptor(decoder->substr(13), 0x05);
}

}  // namespace audio_upload
