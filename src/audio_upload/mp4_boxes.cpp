#include "audio_upload/mp4_boxes.h"

#include <algorithm>
#include <initializer_list>

namespace audio_upload::mp4 {

std::optional<Box> Boxes::next() {
  const std::size_t left = within_.size() - at_;
  if (left < 8) return std::nullopt;
  std::uint64_t size = big_endian(within_, at_, 4);
  std::size_t header = 8;
  if (size == 1) {
    if (left < 16) return failed();
    size = big_endian(within_, at_ + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = left;  // to the end
  }
  if (size < header) return failed();
  if (size > left) {
    if (overrun_ == Overrun::fault) return failed();
    size = left;
  }
  Box box{within_.substr(at_ + 4, 4), within_.substr(at_ + header, size - header), within_.data() + at_};
  at_ += size;
  return box;
}

std::nullopt_t Boxes::failed() {
  fault_ = true;
  at_ = within_.size();
  return std::nullopt;
}

namespace {

// The boxes a movie's tracks, tables, fragments or the movie itself are
// built from, each with the parents an honest file puts it in: one anywhere
// else is a fault (and a file that opens with one is an MP4). Every other
// box may stand anywhere, skipped, or read as a tag or a codec's
// configuration.
struct Place {
  std::string_view type;
  std::initializer_list<std::string_view> parents;
};

const Place kPlaces[] = {
    {"ftyp", {kRoot}},
    {"moov", {kRoot}},
    {"mdat", {kRoot}},
    {"moof", {kRoot}},
    {"sidx", {kRoot}},
    {"mvhd", {"moov"}},
    {"trak", {"moov"}},
    {"mvex", {"moov"}},
    {"trex", {"mvex"}},
    {"udta", {kRoot, "moov", "trak"}},
    {"meta", {kRoot, "moov", "trak", "udta"}},
    {"ilst", {"meta"}},
    {"----", {"ilst"}},
    {"chpl", {"udta"}},
    {"tkhd", {"trak"}},
    {"tref", {"trak"}},
    {"chap", {"tref"}},
    {"edts", {"trak"}},
    {"elst", {"edts"}},
    {"mdia", {"trak"}},
    {"mdhd", {"mdia"}},
    {"hdlr", {"mdia", "minf", "meta"}},
    {"minf", {"mdia"}},
    {"dinf", {"minf", "meta"}},
    {"dref", {"dinf"}},
    {"stbl", {"minf"}},
    {"stsd", {"stbl"}},
    {"stts", {"stbl"}},
    {"stsz", {"stbl"}},
    {"stz2", {"stbl"}},
    {"stsc", {"stbl"}},
    {"stco", {"stbl"}},
    {"co64", {"stbl"}},
    {"stss", {"stbl"}},
    {"stps", {"stbl"}},
    {"ctts", {"stbl"}},
    {"sdtp", {"stbl", "traf"}},
    {"sgpd", {"stbl", "traf"}},
    {"sbgp", {"stbl", "traf"}},
    {"senc", {"stbl", "traf"}},
    {"saiz", {"stbl", "traf"}},
    {"saio", {"stbl", "traf"}},
    {"traf", {"moof"}},
    {"tfhd", {"traf"}},
    {"tfdt", {"traf"}},
    {"trun", {"traf"}},
    {"pssh", {"moov", "moof"}},
    {"wave", {kEntry}},
    {"esds", {kEntry, "wave"}},
    {"sinf", {kEntry}},
    {"frma", {"wave", "sinf"}},
    {"schm", {"sinf"}},
    {"schi", {"sinf"}},
    {"tenc", {"schi"}},
    // In no sound file: a compressed movie or a movie hidden in a header
    // box would keep its tables from this walk; the rest describe images.
    // (A movie left in a free box, as an editor leaves the old one when it
    // saves, is skipped: a file with no other is not measured.)
    {"cmov", {}},
    {"hoov", {}},
    {"iloc", {}},
    {"iinf", {}},
    {"iref", {}},
    {"iprp", {}},
    {"idat", {}},
    {"pitm", {}},
};

}  // namespace

bool placed_well(std::string_view type, std::string_view parent) {
  for (const Place& place : kPlaces) {
    if (place.type != type) continue;
    return std::find(place.parents.begin(), place.parents.end(), parent) != place.parents.end();
  }
  return true;
}

bool movie_box(std::string_view type) {
  return std::any_of(std::begin(kPlaces), std::end(kPlaces), [&](const Place& p) { return p.type == type; });
}

}  // namespace audio_upload::mp4
