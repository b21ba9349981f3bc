#pragma once
// The boxes of an MP4 file read by their structure: one after another
// within their parent, each sized by its head, and the parents an honest
// file puts the movie's own boxes in.

#include <cstdint>
#include <optional>
#include <string_view>

namespace audio_upload::mp4 {

// The big-endian number of `n` bytes at `at`; the caller has held the box
// to hold them.
inline std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

struct Box {
  std::string_view type;
  std::string_view body;
  const char* start = nullptr;  // of its head
};

// How a run of boxes ends where a box claims more than its parent holds.
enum class Overrun : std::uint8_t {
  fault,  // no writer does it
  clip,   // among a codec's extension boxes, which are looked for at every
          // place they may begin: the box ends with its sample entry
};

// The boxes of `within`, one after another. Fewer than eight bytes left
// over end the run inside a box (a QuickTime user-data list closes with four
// zero bytes); at the top of the file they are a fault.
class Boxes {
 public:
  Boxes(std::string_view within, Overrun overrun) : within_(within), overrun_(overrun) {}

  // The next box; none at the end, or on a fault (`fault()` tells).
  std::optional<Box> next();

  bool fault() const { return fault_; }

 private:
  std::nullopt_t failed();

  std::string_view within_;
  Overrun overrun_;
  std::size_t at_ = 0;
  bool fault_ = false;
};

// The parent of the top-level boxes, and of the boxes that extend a sample
// entry (a codec's configuration).
inline constexpr std::string_view kRoot = "";
inline constexpr std::string_view kEntry = "(entry)";

// Whether a box of `type` may stand in `parent`: the movie's own boxes only
// where an honest file puts them, every other box anywhere.
bool placed_well(std::string_view type, std::string_view parent);

// Whether `type` is one of the movie's own boxes (those with a place).
bool movie_box(std::string_view type);

}  // namespace audio_upload::mp4
