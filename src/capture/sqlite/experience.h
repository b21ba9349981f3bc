#pragma once
// The stored experience payload: what the local store takes from a capture
// record, and the one compact JSON document it keeps per record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/delivery/record.h"
#include "capture/sqlite/config.h"
#include "capture/sqlite/pending.h"

namespace capture::sqlite {

enum class Outcome {
  row,       // a row to write
  nothing,   // the record holds no storable response
  unbound,   // no binding covers the record's scope
  cannot,    // no response id, reasoning not storable, or over the byte limit
};

struct Prepared {
  Outcome outcome = Outcome::cannot;
  std::optional<Pending> row;
};

// "experience-" + the SHA-256 of the compact JSON array of the four texts.
std::string experience_id(std::string_view identity_id, std::string_view application_id,
                          std::string_view request_id, std::string_view protocol);

// Seconds truncated toward zero; negative or not-a-number gives 0, values
// past the largest unsigned 64-bit integer give that integer.
std::uint64_t whole_seconds(double seconds);

Prepared prepare_experience(const delivery::CaptureRecord& record, const std::vector<Policy>& policies,
                            std::uint64_t maximum_record_bytes);

}  // namespace capture::sqlite
