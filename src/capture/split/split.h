#pragma once
// Splitting a capture record for the batch sink: large values move into part
// files of the spill directory and are replaced by small references, so the
// encoded record fits the caller's limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "capture/delivery/record.h"
#include "capture/split/builder.h"
#include "capture/split/context.h"
#include "common/expected.h"

namespace capture::split {

struct Result {
  std::string encoded;  // UTF-8 JSON whose moved values are references
  std::string marker;
  std::vector<Part> parts;  // in index order; files stay while held
};

// "$tessaline_capture_part_" and 24 hex digits, new for every split.
std::string new_marker(std::string_view request_id);

enum class Failure {
  // The spill budget could not hold a part now, or a spilled whole answer
  // found no room to be read back in; a later attempt may succeed once
  // other records release theirs.
  unavailable,
  // The background messages part failed or never finished, a part file
  // could not be made or written, or the record stays over the limit with
  // every long string moved.
  impossible,
};

// Splits `record`, or says why it cannot, leaving none of the files this
// split made. Blocks: waits up to `wait_limit` for a background messages
// part and for a spilled response.
common::Expected<Result, Failure> split(const delivery::CaptureRecord& record,
                                        const spill::SpillStore& store, std::uint64_t limit,
                                        std::chrono::seconds wait_limit = std::chrono::seconds(120));

}  // namespace capture::split
