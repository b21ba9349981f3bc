#include "guardrails/detector/detector.h"

#include <algorithm>
#include <ctime>

#include <re2/re2.h>

#include "guardrails/detector/card_number.h"
#include "guardrails/detector/translate.h"
#include "text/unicode.h"

namespace guardrails::detector {

namespace {

// The rule's compiled-size bound, 262,144 bytes of compiled program, mapped
// onto RE2's memory budget: RE2 gives two thirds of `max_mem` to the forward
// program and lets a quarter of that hold instructions (the rest is its DFA
// cache), so six times the bound lets the forward program reach exactly the
// bound and refuses anything larger at build time.
constexpr std::int64_t kCompiledSizeBound = 262'144;
constexpr std::int64_t kMaxMem = kCompiledSizeBound * 6;

RE2::Options engine_options() {
  RE2::Options options;
  options.set_max_mem(kMaxMem);
  // A refused rule is an answer to the control plane, not a log line.
  options.set_log_errors(false);
  return options;
}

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

// CPU time of the calling thread: the scan's work, whatever else the
// machine runs.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The scan's CPU allowance, looked at every few searches (each search is
// linear in the subject, so the overshoot is a few subject lengths at most).
class WorkBudget {
 public:
  WorkBudget(std::size_t subject_bytes, std::size_t patterns)
      : start_(thread_cpu_time()),
        allowed_((kScanTimeFloor + kScanTimePerByte * static_cast<std::int64_t>(subject_bytes)) *
                 static_cast<std::int64_t>(patterns)) {}

  bool spend() { return ++searches_ % kSearchesPerLook != 0 || left(); }
  bool left() const { return thread_cpu_time() - start_ <= allowed_; }

 private:
  static constexpr std::size_t kSearchesPerLook = 16;
  std::chrono::nanoseconds start_;
  std::chrono::nanoseconds allowed_;
  std::size_t searches_ = 0;
};

// All leftmost-first, non-overlapping matches of `re`, each counted; an
// empty match right where the previous match ended is not reported, and the
// search then moves on by one character.
std::optional<ScanLimit> scan_pattern(const CompiledPattern& pattern, std::string_view subject, MatchCounter& counter,
                                      WorkBudget& budget, std::vector<Span>& out) {
  const re2::RE2& re = *pattern.expression;
  std::vector<re2::StringPiece> groups(1 + static_cast<std::size_t>(re.NumberOfCapturingGroups()));
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  re2::StringPiece whole(subject.data(), subject.size());
  while (pos <= subject.size()) {
    if (!budget.spend()) return ScanLimit::WorkLimit;
    if (!re.Match(whole, pos, subject.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      break;
    }
    std::size_t start = static_cast<std::size_t>(groups[0].data() - subject.data());
    std::size_t end = start + groups[0].size();
    for (std::size_t g = 1; g < groups.size(); ++g) {
      if (groups[g].data() != nullptr) end = static_cast<std::size_t>(groups[g].data() - subject.data());
    }
    if (start == end && last_end == start) {
      if (pos >= subject.size()) break;
      pos += text::decode(subject, pos).length;
      continue;
    }
    if (!counter.add()) return ScanLimit::MatchLimit;
    last_end = end;
    pos = end;
    if (start == end) continue;
    if (!pattern.card_number) {
      out.push_back({start, end});
    } else if (!find_card_numbers(subject, start, end, counter, out)) {
      return ScanLimit::MatchLimit;
    }
  }
  return std::nullopt;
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

common::Expected<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view expression) {
  auto translated = translate(expression);
  if (!translated) return common::unexpected(std::move(translated.error()));
  auto re = std::make_shared<const re2::RE2>(*translated, engine_options());
  if (!re->ok()) return common::unexpected(std::string("expression is not supported by the native detector"));
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

ScanResult<std::vector<Span>> Detector::spans(std::string_view subject) const {
  if (subject.size() > kMaxSubjectBytes) return common::unexpected(ScanLimit::InspectionLimit);
  MatchCounter counter;
  WorkBudget budget(subject.size(), patterns_.size());
  std::vector<Span> ranges;
  for (const CompiledPattern& pattern : patterns_) {
    if (auto limit = scan_pattern(pattern, subject, counter, budget, ranges)) return common::unexpected(*limit);
    if (!budget.left()) return common::unexpected(ScanLimit::WorkLimit);
  }
  return merge(std::move(ranges));
}

ScanResult<std::optional<std::string>> Detector::redact(std::string_view subject) const {
  auto ranges = spans(subject);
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
