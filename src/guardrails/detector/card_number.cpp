/*
 * Tries each digit run in a match as the beginning of a card number, growing digit by digit across
 * separators; every long enough prefix ending at a boundary is counted, then tested.
 */
#include "guardrails/detector/card_number.h"

#include <algorithm>


namespace guardrails::detector {

namespace {

// A candidate looks at no more than this many bytes and digits.
constexpr std::size_t kCandidateBytes = 38;
constexpr std::size_t kMaxDigits = 19;
constexpr std::size_t kMinDigits = 13;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Needed beside the checksum, since thirteen zeros sum to 0 and pass it; `digits` must not be
// empty.
bool all_same(std::string_view digits) {
  return digits.find_first_not_of(digits.front()) == std::string_view::npos;
}

}  // namespace

bool luhn_valid(std::string_view digits) {
  unsigned sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (doubled) {
      d *= 2;
      // Same as adding the product's two digits: 8 doubles to 16, and 16 - 9 = 7 = 1 + 6.
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

bool find_card_numbers(std::string_view subject, std::size_t start, std::size_t end, MatchCounter& counter,
                       std::vector<Span>& out) {
  for (std::size_t first = start; first < end; ++first) {
    if (!is_digit(subject[first]) || (first > start && is_digit(subject[first - 1]))) continue;
    std::size_t limit = std::min(end, first + kCandidateBytes);
    char digits[kMaxDigits];
    std::size_t held = 0;
    for (std::size_t i = first; i < limit; ++i) {
      if (!is_digit(subject[i])) continue;
      if (held == kMaxDigits) break;
      digits[held++] = subject[i];
      // Testing for `end` first keeps `subject[i + 1]` inside the match.
      bool boundary = i + 1 == end || subject[i + 1] == ' ' || subject[i + 1] == '-';
      if (held < kMinDigits || !boundary) continue;
      if (!counter.add()) return false;
      std::string_view number(digits, held);
      // The loop goes on after a hit, so one start can yield several overlapping spans.
      if (!all_same(number) && luhn_valid(number)) out.push_back({first, i + 1});
    }
  }
  return true;
}

}  // namespace guardrails::detector
