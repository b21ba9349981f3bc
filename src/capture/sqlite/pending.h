#pragma once
// One prepared row of `gateway_captures`, waiting to be written.

#include <cstdint>
#include <string>

#include "capture/sqlite/config.h"

namespace capture::sqlite {

struct Pending {
  Policy policy;
  std::string payload;
  std::string experience_id;
  std::string response_id;
  std::uint64_t captured_at = 0;  // whole seconds
};

}  // namespace capture::sqlite
