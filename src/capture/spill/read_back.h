#pragma once
// The memory a spilled whole answer takes while it is read back from its
// file into the record's parts: taken before the read, given back after.
// Spilled answers are the ones memory could not hold as they came, so the
// read is charged to the bound the answers held in memory count against.

#include <cstdint>

namespace capture::spill {

class ReadBackRoom {
 public:
  virtual ~ReadBackRoom() = default;
  // Takes `bytes` until `give_back`; false, nothing taken, when they cannot
  // be had now.
  virtual bool take(std::uint64_t bytes) = 0;
  virtual void give_back(std::uint64_t bytes) = 0;
  // The most that could ever be taken: a read that needs more never fits.
  virtual std::uint64_t ceiling() const = 0;
};

}  // namespace capture::spill
