#pragma once
// The sample tables of an ISO-MP4 upload, read before the container reader
// sees them. The reader trusts what the uploader wrote: it builds an index
// entry for every sample the size table declares, and takes a track's frame
// count from the time-to-sample table alone. Here each track's tables are
// held against each other and against the bytes present, so that a table
// larger than the file, or two tables that disagree, make the upload
// unmeasurable before anything is allocated for them.
//
// One pass over the boxes, depth bounded by the box path it follows; the
// rest of the file (the media data) is skipped by its sizes.

#include <cstdint>
#include <string_view>

namespace audio_upload {

enum class Mp4Tables : std::uint8_t {
  none,        // no movie box: not an ISO-MP4 file, or one that holds no track
  consistent,  // every track's tables agree and fit in the file
  broken,      // a table disagrees, overruns its box or the file, or hides
};

Mp4Tables check_mp4_tables(std::string_view bytes);

}  // namespace audio_upload
