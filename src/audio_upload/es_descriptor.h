#pragma once
// The AAC configuration an MP4 sample entry carries in its elementary
// stream descriptor: a tree of tagged descriptors, each sized in one to
// four bytes of seven bits.

#include <optional>
#include <string_view>

namespace audio_upload {

// The AudioSpecificConfig of an elementary stream descriptor box's body;
// none unless the stream is MPEG-4 or MPEG-2 AAC audio, or when a
// descriptor overruns the one it stands in.
std::optional<std::string_view> aac_config(std::string_view esds);

}  // namespace audio_upload
