#include "guardrails/detector/detector.h"

#include <algorithm>

#include "guardrails/detector/card_number.h"
#include "guardrails/detector/scan.h"

namespace guardrails::detector {

namespace {

// Sorts and merges ranges; touching ranges merge.
std::vector<Span> merge(std::vector<Span> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> merged;
  for (const Span& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}
}  // namespace

std::string_view scan_limit_message(ScanLimit limit) {
  switch (limit) {
    case ScanLimit::InspectionLimit: return "regex subject exceeds the 1 MiB inspection limit";
    case ScanLimit::MatchLimit: return "regex subject exceeds the match limit";
    case ScanLimit::WorkLimit: return "regex scan exceeds its work limit";
  }
  return "regex scan failed";
}

Detector::Detector(std::vector<CompiledPattern> patterns, std::string replacement)
    : patterns_(std::move(patterns)), replacement_(std::move(replacement)) {
  auto room = std::make_shared<EngineRoom>(kCopyRoomBytes);
  for (CompiledPattern& pattern : patterns_) pattern.room = room;
}

std::int64_t Detector::memory_cap() const {
  std::int64_t cap = patterns_.empty() ? 0 : patterns_.front().room->capacity();
  for (const CompiledPattern& pattern : patterns_) cap += engine_memory(pattern);
  return cap;
}

std::int64_t Detector::copies_in_use() const {
  return patterns_.empty() ? 0 : patterns_.front().room->in_use();
}

ScanResult<std::vector<Span>> Detector::spans(std::string_view subject, ScanClock::time_point deadline,
                                              const std::function<void()>& past_estimate) const {
  if (subject.size() > kMaxSubjectBytes) return common::unexpected(ScanLimit::InspectionLimit);
  MatchCounter counter;
  std::vector<Span> ranges;
  for (const CompiledPattern& pattern : patterns_) {
    // A check of where a match ends may cost more per byte than its search.
    WorkBudget budget(subject.size(), std::max(pattern.ns_per_byte, pattern.group_ns_per_byte.value_or(0)),
                      deadline, past_estimate);
    if (auto limit = scan_pattern(pattern, subject, counter, ranges, budget)) return common::unexpected(*limit);
  }
  return merge(std::move(ranges));
}

ScanResult<std::optional<std::string>> Detector::redact(std::string_view subject, ScanClock::time_point deadline,
                                                       const std::function<void()>& past_estimate) const {
  auto ranges = spans(subject, deadline, past_estimate);
  if (!ranges) return common::unexpected(ranges.error());
  if (ranges->empty()) return std::optional<std::string>();
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const Span& r : *ranges) {
    out.append(subject.substr(copied, r.start - copied)).append(replacement_);
    copied = r.end;
  }
  out.append(subject.substr(copied));
  return std::optional<std::string>(std::move(out));
}

}  // namespace guardrails::detector
