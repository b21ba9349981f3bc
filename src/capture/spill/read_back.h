#pragma once
// The memory a spilled whole answer takes while it is read back from its
// file into the record's parts, charged as any copy made from outside bytes
// is (jsonio::Budget, held through a jsonio::Claim). Spilled answers are
// the ones memory could not hold as they came, so the read is charged to
// the bound the answers held in memory count against.

#include <cstdint>

#include "jsonio/budget.h"

namespace capture::spill {

class ReadBackRoom : public jsonio::Budget {
 public:
  // The most that could ever be charged: a read that needs more never fits.
  virtual std::uint64_t ceiling() const = 0;
};

}  // namespace capture::spill
