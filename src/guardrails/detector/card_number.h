#pragma once
// Card-number candidates inside one match of the card-number family: runs of
// 13 to 19 digits, optionally separated, that pass the Luhn check.

#include <cstddef>
#include <string_view>
#include <vector>

#include "guardrails/detector/detector.h"

namespace guardrails::detector {

// Counts matches of one scan against the shared bound.
class MatchCounter {
 public:
  // False once the bound is passed.
  bool add() { return ++count_ <= kMaxMatches; }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// Whether `digits` (ASCII digits) pass the Luhn checksum.
bool luhn_valid(std::string_view digits);

// Records the valid card numbers of `subject[start, end)` into `out`; every
// tested candidate is counted. False when the counter passed its bound.
bool find_card_numbers(std::string_view subject, std::size_t start, std::size_t end, MatchCounter& counter,
                       std::vector<Span>& out);

}  // namespace guardrails::detector
