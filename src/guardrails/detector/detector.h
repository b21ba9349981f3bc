#pragma once
// One compiled deterministic guardrail rule: a list of RE2 patterns and one
// replacement text. Immutable once built and shared by reference count, so
// any number of threads may scan it at once without a lock.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace re2 {
class RE2;
}

namespace guardrails::detector {

inline constexpr std::size_t kMaxSubjectBytes = 1'048'576;
inline constexpr std::size_t kMaxMatches = 4'096;

// The CPU time one scan may take, for each of its patterns: a floor plus a
// share per subject byte, some ten times what a linear search of the
// largest rule costs. Leftmost-first matching may look far past each match,
// so a scan's work is not bounded by its subject and match count alone; past
// this allowance it fails as a scan past the other limits does.
inline constexpr std::chrono::nanoseconds kScanTimeFloor = std::chrono::milliseconds(20);
inline constexpr std::chrono::nanoseconds kScanTimePerByte = std::chrono::nanoseconds(100);

enum class ScanLimit { InspectionLimit, MatchLimit, WorkLimit };

// The Python-facing text of a scan-limit failure.
std::string_view scan_limit_message(ScanLimit limit);

struct CompiledPattern {
  // Its capturing groups, if any, each hold the final newline that a
  // string-end "$" stepped over: the match ends before it.
  std::shared_ptr<const re2::RE2> expression;
  // Matches are searched for Luhn-valid card numbers instead of being taken whole.
  bool card_number = false;
};

// A matched byte range: start inclusive, end exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

template <class T>
using ScanResult = common::Expected<T, ScanLimit>;

class Detector {
 public:
  Detector(std::vector<CompiledPattern> patterns, std::string replacement)
      : patterns_(std::move(patterns)), replacement_(std::move(replacement)) {}

  // The merged matched ranges of `subject`, ascending, disjoint and not touching.
  ScanResult<std::vector<Span>> spans(std::string_view subject) const;
  // `subject` with every merged range replaced; none when nothing matched.
  ScanResult<std::optional<std::string>> redact(std::string_view subject) const;

  const std::string& replacement() const { return replacement_; }

 private:
  std::vector<CompiledPattern> patterns_;
  std::string replacement_;
};

// Detectors by policy adapter id, as `serve` was given them.
using DetectorMap = std::map<std::string, std::shared_ptr<const Detector>>;

// Translation plus RE2 build; the refusal message on failure.
common::Expected<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view expression);

// Builds a detector from its JSON spec, with the construction checks in
// order; the message of the first that fails.
common::Expected<std::shared_ptr<const Detector>, std::string> build(std::string_view spec_json);

}  // namespace guardrails::detector
