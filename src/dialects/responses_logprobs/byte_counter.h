#pragma once
// A writer that only adds up the lengths written to it: the compact JSON
// writer over it measures a value's text without building it.

#include <cstdint>

#include <boost/json/value.hpp>

#include "common/saturating.h"
#include "jsonio/compact_json.h"

namespace dialects::responses_logprobs {

class ByteCounter {
 public:
  // Saturates at 2^64 - 1 rather than wrapping.
  void add(std::uint64_t bytes) {
    count_ = common::saturating_add(count_, bytes);
  }
  // The compact JSON text of `value`, as jsonio::compact_json would write it.
  void write(const boost::json::value& value) { add(jsonio::compact_json_size(value)); }
  std::uint64_t bytes() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

}  // namespace dialects::responses_logprobs
