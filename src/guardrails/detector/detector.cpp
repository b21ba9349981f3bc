#include "guardrails/detector/detector.h"

#include <algorithm>
#include <ctime>
#include <random>

#include <re2/re2.h>

#include "guardrails/detector/card_number.h"
#include "guardrails/detector/translate.h"
#include "text/unicode.h"

namespace guardrails::detector {

namespace {

// The rule's compiled-size bound, 262,144 bytes of compiled program (RE2
// instructions are 8 bytes each), checked on the program itself.
constexpr int kMaxProgramInstructions = 262'144 / 8;
// The cut-short form of a pattern with no longest match holds an
// alternative beside each character and assertion.
constexpr int kMaxUnfinishedInstructions = 4 * kMaxProgramInstructions;

constexpr std::string_view kUnsupportedExpression = "expression is not supported by the native detector";

// RE2's memory budget per compiled expression, apart from that bound: two
// thirds go to the forward program (its instructions and the DFA cache of
// the searches), one third to the reverse program (the DFA that finds where
// each match starts). A DFA out of cache falls back to the NFA, a thousand
// times slower per byte; a counted repeat such as [a-z]{0,1000} keeps some
// thousand states of up to a thousand threads each (4 MiB), which the first
// budget holds. A counted repeat of multi-byte characters ([\u4e00-\u9fff]
// {2,1000}) keeps three times the states, each three times as large: a rule
// whose probe shows its DFA out of cache is built again with the next
// budget, and refused when the last does not hold it. The cache grows only
// as states are met, and never past its budget.
constexpr std::int64_t kEngineMemory[] = {std::int64_t{16} << 20, std::int64_t{64} << 20};

RE2::Options engine_options(bool capture, std::int64_t memory) {
  RE2::Options options;
  options.set_max_mem(memory);
  options.set_never_capture(!capture);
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

// One pattern's allowance on one subject, as thread CPU time. It is looked
// at after the first search, then again after as many bytes as would cost a
// tenth of the floor at the cost per byte measured so far in this scan, an
// interval that at most doubles from one look to the next: a scan whose
// subject turns slow is looked at again within a few windows, so it stops
// within one search of its allowance whatever the probe predicted.
class WorkBudget {
 public:
  // `ns_per_byte` is what the pattern's probe measured: a scan that costs
  // several times that per byte it reads is past its estimate. Past
  // `deadline` the scan's caller no longer waits for it, and it ends as past
  // its allowance. `past_estimate` is called, once, when the scan is found
  // past its estimate, or past a few times what one pass over its subject
  // costs at the probe's rate (searches that cost little per byte but read
  // the same bytes again and again); an honest scan that a noisy machine
  // puts past that only moves to another thread.
  WorkBudget(std::size_t subject_bytes, double ns_per_byte, ScanClock::time_point deadline,
             const std::function<void()>& past_estimate)
      : WorkBudget(kScanTimeFloor + kScanTimePerByte * static_cast<std::int64_t>(subject_bytes)) {
    estimate_ns_per_byte_ = ns_per_byte;
    deadline_ = deadline;
    one_pass_ = kEstimateSlack + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                     kEstimateMargin * ns_per_byte * static_cast<double>(subject_bytes)));
    tell_past_estimate_ = &past_estimate;
  }
  explicit WorkBudget(std::chrono::nanoseconds allowed) : start_(thread_cpu_time()), allowed_(allowed) {}

  // Charges a search that could read `bytes`; false once the allowance is spent.
  bool spend(std::size_t bytes) {
    read_ += bytes;
    unlooked_ += bytes;
    if (++searches_ % kSearchesPerLook != 0 && unlooked_ < bytes_per_look_) return true;
    return look();
  }

  // Whether work of about `cost` still fits in the allowance.
  bool affords(std::chrono::nanoseconds cost) const { return left() >= cost; }

  // Whether, at the last look, the scan had cost more than a few times its
  // pattern's probe measured for the bytes read.
  bool past_estimate() const { return past_estimate_; }

  // The bytes of all searches charged so far.
  std::size_t read() const { return read_; }

  // What reading `bytes` costs at the rate this scan has measured (at its
  // pattern's probe's before the first look).
  std::chrono::nanoseconds cost_of(std::size_t bytes) const {
    const double rate = rate_.value_or(estimate_ns_per_byte_.value_or(0));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(rate * static_cast<double>(bytes)));
  }

  // What is left of the allowance (negative once it is passed).
  std::chrono::nanoseconds left() const { return allowed_ - (thread_cpu_time() - start_); }

  // The bytes one search may read: what costs a tenth of the floor at the
  // cost per byte this scan has measured, within `least` and `most`; `least`
  // before the first look, since no probe foresees every subject. A search
  // is not looked at while it runs, so a scan that turns slow searches short
  // windows and stops soon past its allowance, however slow the engine is
  // on its text.
  std::size_t window(std::size_t least, std::size_t most) const {
    if (!rate_) return std::min(least, most);
    const double rate = *rate_;
    const double affordable = static_cast<double>(kSearchCost.count()) / rate;
    return static_cast<std::size_t>(
        std::clamp(affordable, static_cast<double>(least), static_cast<double>(std::max(least, most))));
  }

 private:
  bool look() {
    unlooked_ = 0;
    searches_ = 0;
    const std::chrono::nanoseconds spent = thread_cpu_time() - start_;
    const double read = static_cast<double>(std::max<std::size_t>(read_, 1));
    const double rate = std::max(static_cast<double>(spent.count()) / read, 1e-3);
    rate_ = rate;
    const double affordable = static_cast<double>(kSearchCost.count()) / rate;
    bytes_per_look_ = static_cast<std::size_t>(std::clamp(
        affordable, static_cast<double>(kLeastBytesPerLook),
        static_cast<double>(std::min(2 * std::max(bytes_per_look_, kLeastBytesPerLook), kBytesPerLook))));
    // Past the estimate, and faster than the allowance itself affords too:
    // a noisy machine can put an honest scan past a low estimate, and moving
    // it to copies whose states start cold would only slow it further.
    const double allowed_per_byte = static_cast<double>(kScanTimePerByte.count());
    if (estimate_ns_per_byte_ && static_cast<double>((spent - kEstimateSlack).count()) >
                                     std::max(kEstimateMargin * *estimate_ns_per_byte_, allowed_per_byte) * read) {
      past_estimate_ = true;
    }
    if (!told_ && tell_past_estimate_ != nullptr && (past_estimate_ || spent > one_pass_)) {
      told_ = true;
      (*tell_past_estimate_)();
    }
    return spent <= allowed_ && (deadline_ == ScanClock::time_point::max() || ScanClock::now() < deadline_);
  }

  static constexpr std::chrono::nanoseconds kSearchCost = kScanTimeFloor / 10;
  static constexpr std::size_t kSearchesPerLook = 16;
  static constexpr std::size_t kBytesPerLook = 64 * 1024;
  static constexpr std::size_t kLeastBytesPerLook = 4 * 1024;
  // First scans of a new kind of text build states the probe never met.
  static constexpr std::chrono::nanoseconds kEstimateSlack = kScanTimeFloor / 10;
  static constexpr double kEstimateMargin = 4;
  std::size_t bytes_per_look_ = 0;  // the first search is looked at
  std::chrono::nanoseconds start_;
  std::chrono::nanoseconds allowed_;
  std::optional<double> estimate_ns_per_byte_;
  std::optional<double> rate_;  // per byte charged, at the last look
  ScanClock::time_point deadline_ = ScanClock::time_point::max();
  std::chrono::nanoseconds one_pass_{};
  const std::function<void()>* tell_past_estimate_ = nullptr;
  bool told_ = false;
  bool past_estimate_ = false;
  std::size_t searches_ = 0;
  std::size_t unlooked_ = 0;
  std::size_t read_ = 0;
};

// The engines one scan searches with. RE2 keeps one DFA cache per
// expression, shared by every scan of it under one lock: a subject that
// makes a new state per byte fills it again and again, and each other scan
// waits for the lock and then builds its own states anew. A scan past its
// estimate goes on with copies of its own, so only its own allowance pays.
class ScanEngines {
 public:
  explicit ScanEngines(const CompiledPattern& pattern) : shared_(pattern) {}

  // The pattern as built, for what does not depend on the engine.
  const CompiledPattern& shared() const { return shared_; }

  // The engines to search with now; none when building copies no longer
  // fits in the allowance.
  const CompiledPattern* get(const WorkBudget& budget) {
    if (own_) return &*own_;
    if (!budget.past_estimate()) return &shared_;
    if (!budget.affords(2 * shared_.build_cost)) return nullptr;
    own_ = shared_;
    for (auto* engine : {&own_->expression, &own_->stepped_newline, &own_->without_string_end, &own_->unfinished}) {
      if (*engine) *engine = std::make_shared<const re2::RE2>((*engine)->pattern(), (*engine)->options());
    }
    return &*own_;
  }

 private:
  const CompiledPattern& shared_;
  std::optional<CompiledPattern> own_;
};

// Bytes a search window holds beyond twice the pattern's longest match, and
// the step by which a window of a pattern with no longest match grows (a
// scan's; the probe steps by less, so that its short subjects are searched
// a window at a time as answers are).
constexpr std::size_t kWindowStep = 16 * 1024;
// What a window holds at least beyond the longest match, and the least a
// first window of a pattern with no longest match holds, when the scan is
// too slow per byte for more.
constexpr std::size_t kLeastWindowStep = 1024;
constexpr std::size_t kLeastOpenWindow = 4 * 1024;

// Where the search from `pos` of a pattern whose longest match is `longest`
// stops reading: twice that plus `step` on, or less when the scan costs more
// per byte than one search of that affords. A match found that starts at
// least `longest` bytes before the window's end is the one a search of the
// whole subject finds (every match starting earlier would have fitted too,
// and so would every longer one of higher priority); the window's end keeps
// the bytes after it as context for \b and $.
std::size_t window_end(std::size_t longest, std::size_t pos, std::size_t size, std::size_t step,
                       const WorkBudget& budget) {
  const std::size_t span = budget.window(longest + std::min(kLeastWindowStep, step), 2 * longest + step);
  return size - pos > span ? pos + span : size;
}

// `at`, or the start of the character it falls inside: a window of a
// pattern with no longest match ends between characters, where a match
// running past it is seen as one of the pattern's cut-short forms.
std::size_t character_start(std::string_view subject, std::size_t at) {
  for (int back = 0; back < 3 && at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80;
       ++back) {
    --at;
  }
  return at;
}

// The first match that starts at `pos` or later, as one search of the rest
// of the subject finds it, read a window at a time so that the allowance is
// looked at between windows.
//
// With no longest match, a window is searched with the pattern's cut-short
// form on the subject cut at the window's end, leftmost-first. Its paths are
// the pattern's own, in the same order, and besides them every path the
// window's end cuts short. A match it finds that ends before the window's
// end took no cut-short branch, and every path of higher priority failed
// before the end: that match is the one a search of the whole subject finds,
// and the engine stopped reading where it was decided (a lazy ".*?" right
// after its terminator), not at the end of the line. A match that ends at
// the window's end may be one running past it: no match starts before it,
// and the next window starts there and is twice as long, searched anchored
// there (no reverse pass to find where the match starts), and unanchored
// again when no match starts there after all (the cut-short path was one
// that no text completes).
ScanResult<std::optional<Span>> find(ScanEngines& engines, std::string_view subject, std::size_t pos,
                                     WorkBudget& budget, std::size_t step) {
  const CompiledPattern& pattern = engines.shared();
  const std::size_t size = subject.size();
  const re2::StringPiece whole(subject.data(), size);
  const std::size_t longest = pattern.longest_match.value_or(step);
  std::size_t stop = pattern.longest_match ? window_end(longest, pos, size, step, budget)
                                           : character_start(subject, std::min(size, pos + budget.window(
                                                 std::min(kLeastOpenWindow, 3 * step), 3 * step)));
  bool anchored = false;
  for (;;) {
    const std::chrono::nanoseconds left_before = pattern.longest_match ? std::chrono::nanoseconds() : budget.left();
    const CompiledPattern* searched = engines.get(budget);
    if (searched == nullptr) return common::unexpected(ScanLimit::WorkLimit);
    const bool cut = stop < size && !pattern.longest_match;
    const re2::RE2& engine = cut ? *searched->unfinished : *searched->expression;
    re2::StringPiece found;
    const bool hit = engine.Match(cut ? re2::StringPiece(subject.data(), stop) : whole, pos, stop,
                                  anchored ? re2::RE2::ANCHOR_START : re2::RE2::UNANCHORED, &found, 1);
    const std::size_t start = hit ? static_cast<std::size_t>(found.data() - subject.data()) : stop;
    const std::size_t end = hit ? start + found.size() : stop;
    if (!budget.spend(stop - pos)) return common::unexpected(ScanLimit::WorkLimit);
    if (anchored && !hit) {
      anchored = false;
      continue;
    }
    const std::optional<Span> match = hit ? std::optional<Span>(Span{start, end}) : std::nullopt;
    if (stop == size) return match;
    if (pattern.longest_match) {
      if (hit && start + longest <= stop) return match;
      // No match starts before stop - longest: the next window starts there.
      pos = stop - longest;
      stop = window_end(longest, pos, size, step, budget);
      continue;
    }
    if (hit && end < stop) return match;
    // The cut-short form matches at the window's end at the latest; were it
    // not to, the window grows from where it began.
    const std::size_t from = hit ? start : pos;
    // The next window is twice as long from `from`, so that a match running
    // far costs a few times one search of it; but no longer than the rest of
    // the allowance holds at this window's cost per byte, so that a pattern
    // the engine searches slowly grows its window by a step only.
    const std::size_t read = stop - pos;
    const std::chrono::nanoseconds took = left_before - budget.left();
    const std::size_t open_bytes = stop - from;
    std::size_t next = 2 * open_bytes;
    if (took.count() > 0) {
      const double affordable = static_cast<double>(budget.left().count()) / static_cast<double>(took.count()) *
                                static_cast<double>(read) / 2;
      next = static_cast<std::size_t>(std::clamp(affordable, 0.0, static_cast<double>(next)));
    }
    next = std::max(next, open_bytes + budget.window(std::min(kLeastWindowStep, step), step));
    pos = from;
    anchored = hit;
    stop = character_start(subject, size - pos > next ? pos + next : size);
  }
}

// What the search for the groups of one match costs when the probe never
// met one, per byte of the match and instruction of the program: it may
// take RE2's NFA (some 10 ns a step measured).
constexpr std::chrono::nanoseconds kGroupSearchStep = std::chrono::nanoseconds(10);

// A search for the groups of a match this short or shorter costs its call
// more than its bytes: the probe learns no rate per byte from it.
constexpr std::size_t kShortGroupSearch = 256;

// What a probe learns of a rule's searches for groups.
struct GroupSearches {
  double most_ns_per_byte = 0;
  bool measured = false;
  // The thread CPU time past which the probe runs no more of them.
  std::chrono::nanoseconds deadline{};
};

// Where a match that reaches the end of `subject` really ends: before the
// final newline when a string-end "$" stepped over it. None when finding
// out would pass the allowance.
//
// The expression's paths are those of it without the "$", each with the
// "$" as its last choice, so the preferred match of the expression without
// it ends where the preferred path does. When that is the subject's end,
// the "$" took no newline; when it is the final newline, it stepped over
// it. Only when that path ends earlier (a lazy repeat before the "$") is
// the search for groups asked, at twice what the rule's probe measured per
// byte (its program's size in steps per byte when the probe met none). The
// probe always asks it, to learn that cost.
std::optional<std::size_t> match_end(ScanEngines& engines, std::string_view subject, std::size_t start,
                                     std::size_t end, WorkBudget& budget, GroupSearches* learned) {
  const CompiledPattern& pattern = engines.shared();
  if (!pattern.stepped_newline || end != subject.size() || subject.empty() || subject.back() != '\n') return end;
  const CompiledPattern* searched = engines.get(budget);
  if (searched == nullptr) return std::nullopt;
  if (learned == nullptr) {
    if (!budget.affords(2 * budget.cost_of(end - start))) return std::nullopt;
    re2::StringPiece preferred;
    const bool hit = searched->without_string_end->Match(re2::StringPiece(subject.data(), subject.size()), start,
                                                         end, re2::RE2::ANCHOR_START, &preferred, 1);
    if (!budget.spend(end - start)) return std::nullopt;
    const std::size_t preferred_end = start + preferred.size();
    if (hit && preferred_end == end) return end;
    if (hit && preferred_end + 1 == end) return end - 1;
  }
  const re2::RE2& re = *searched->stepped_newline;
  const auto bytes = static_cast<double>(end - start);
  const std::chrono::nanoseconds cost =
      pattern.group_ns_per_byte
          ? std::chrono::nanoseconds(static_cast<std::int64_t>(2 * *pattern.group_ns_per_byte * bytes))
          : kGroupSearchStep * static_cast<std::int64_t>(end - start) * re.ProgramSize();
  if (learned != nullptr && thread_cpu_time() + cost > learned->deadline) return end;  // left unmeasured
  if (learned == nullptr && !budget.affords(cost)) return std::nullopt;
  std::vector<re2::StringPiece> groups(1 + static_cast<std::size_t>(re.NumberOfCapturingGroups()));
  re2::StringPiece whole(subject.data(), subject.size());
  const std::chrono::nanoseconds before = thread_cpu_time();
  const bool hit =
      re.Match(whole, start, end, re2::RE2::ANCHOR_BOTH, groups.data(), static_cast<int>(groups.size()));
  const std::chrono::nanoseconds took = thread_cpu_time() - before;
  if (learned != nullptr && end - start > kShortGroupSearch) {
    learned->most_ns_per_byte = std::max(learned->most_ns_per_byte, static_cast<double>(took.count()) / bytes);
    learned->measured = true;
  }
  if (!budget.spend(end - start)) return std::nullopt;
  if (!hit) return end;
  for (std::size_t g = 1; g < groups.size(); ++g) {
    if (groups[g].data() != nullptr) return static_cast<std::size_t>(groups[g].data() - subject.data());
  }
  return end;
}

// All leftmost-first, non-overlapping matches of the pattern, each counted;
// an empty match right where the previous match ended is not reported, and
// the search then moves on by one character. Each search asks only for the
// match bounds and reads at most one window.
std::optional<ScanLimit> scan_pattern(const CompiledPattern& pattern, std::string_view subject, MatchCounter& counter,
                                      std::vector<Span>& out, WorkBudget& budget, GroupSearches* learned = nullptr,
                                      std::size_t step = kWindowStep) {
  ScanEngines engines(pattern);
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= subject.size()) {
    auto found = find(engines, subject, pos, budget, step);
    if (!found) return found.error();
    if (!*found) break;
    const std::size_t start = (*found)->start;
    const std::optional<std::size_t> stepped_end = match_end(engines, subject, start, (*found)->end, budget, learned);
    if (!stepped_end) return ScanLimit::WorkLimit;
    const std::size_t end = *stepped_end;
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

namespace {

// The engines of one translated expression, each with `memory` as its budget.
common::Expected<CompiledPattern, std::string> build_engines(const Translation& translated, std::int64_t memory) {
  auto unsupported = [] { return common::unexpected(std::string(kUnsupportedExpression)); };
  const std::chrono::nanoseconds began = thread_cpu_time();
  auto re = std::make_shared<const re2::RE2>(translated.text, engine_options(false, memory));
  if (!re->ok() || re->ProgramSize() > kMaxProgramInstructions) return unsupported();
  CompiledPattern out;
  out.expression = std::move(re);
  out.longest_match = translated.longest_match;
  if (!out.longest_match) {
    auto unfinished =
        std::make_shared<const re2::RE2>(translated.prefix, engine_options(false, memory));
    if (!unfinished->ok() || unfinished->ProgramSize() > kMaxUnfinishedInstructions ||
        unfinished->ReverseProgramSize() < 0) {
      return unsupported();
    }
    out.unfinished = std::move(unfinished);
  }
  if (translated.steps_newline) {
    auto grouped = std::make_shared<const re2::RE2>(translated.text, engine_options(true, memory));
    if (!grouped->ok() || grouped->NumberOfCapturingGroups() == 0) return unsupported();
    out.stepped_newline = std::move(grouped);
    auto open = std::make_shared<const re2::RE2>(translated.without_string_end, engine_options(false, memory));
    if (!open->ok()) return unsupported();
    out.without_string_end = std::move(open);
  }
  out.build_cost = thread_cpu_time() - began;
  return out;
}

// The probe of a built pattern: its scan of short subjects made of its own
// characters (a run of each, all of them in turn, and text shaped like a
// match), each twice as long as the one before up to a few times its
// longest match. The first scan of a subject builds the DFA states it meets
// (they stay in the pattern's cache, so answers meet them built); a second
// scan, when the first was slow, tells an engine out of cache from one
// building states. The probe's own time is bounded: past it, the pattern is
// taken on what was measured.
constexpr std::chrono::nanoseconds kProbeTime = std::chrono::milliseconds(400);
// The most a scan may cost per byte with its states built: ten times the
// share of the allowance per subject byte, so that one search of a window
// costs a small part of the allowance. An engine out of cache costs some
// hundred times more; one within it, a hundred times less.
constexpr double kProbeNsPerByte = 10.0 * static_cast<double>(kScanTimePerByte.count());
// What a scan may add per match (each is a search of its own).
constexpr std::chrono::nanoseconds kProbePerMatch = std::chrono::microseconds(2);
// The most one probe scan may take; it stops there, as a scan past its
// allowance does.
constexpr std::chrono::nanoseconds kProbeScanTime = std::chrono::milliseconds(20);
constexpr std::size_t kProbeFirstBytes = 1024;
constexpr std::size_t kProbeLeastBytes = 4 * 1024;
constexpr std::size_t kProbeMostBytes = 32 * 1024;
// The step of a probe's windows when the pattern has no longest match: its
// subjects are searched a window at a time, with the cut-short form, as an
// answer longer than one of a scan's windows is.
constexpr std::size_t kProbeWindowStep = kProbeFirstBytes / 4;
constexpr std::uint_fast32_t kProbeSeed = 7;
constexpr int kProbeDraws = 6;
// A random mixture meets states the other texts never built; an engine that
// builds a new state per byte costs some 30 us per byte on it however many
// it has met.
constexpr double kProbeMixtureNsPerByte = 5 * kProbeNsPerByte;
// A new state per character costs some 15 us whatever the character's
// width; an honest rule's mixture of two neighbours, its states built,
// some 3 us per character at most on its first draw and far less on later
// ones.
constexpr double kProbeMixtureNsPerCharacter = 7.5 * kProbeNsPerByte;
// The share of its mixture's costliest earlier draw that a draw passes at,
// whatever its rate: an honest rule's draws cost a tenth of its first once
// its states are built, a rule building a state per byte costs half as
// much or more on every draw.
constexpr double kProbeSettled = 0.2;

enum class Probed { Fast, OutOfCache, TooSlow };

Probed probe(CompiledPattern& pattern, const Translation& translated) {
  const std::chrono::nanoseconds began = thread_cpu_time();
  GroupSearches groups;
  groups.deadline = began + kProbeTime;
  double most_ns_per_byte = 0;
  std::vector<std::string> units;
  std::string all;
  for (char32_t c : translated.samples) {
    std::string one;
    text::append_utf8(one, c);
    all += one;
    units.push_back(std::move(one));
  }
  if (units.empty()) units.emplace_back("a");
  if (translated.samples.size() > 1) units.push_back(std::move(all));
  if (!translated.sequence.empty()) units.push_back(translated.sequence);
  const std::size_t longest = pattern.longest_match.value_or(kWindowStep);
  const std::size_t most = std::clamp(2 * longest + kProbeFirstBytes, kProbeLeastBytes, kProbeMostBytes);
  // Whether a scan of `subject` cost at most the probe's rate per byte its
  // searches read (a search that stops early at its match is charged the
  // whole window, so a rule of many matches reads more than it costs), or,
  // given the costliest earlier draw of its mixture (`costliest`, per byte,
  // which it raises), a small share of that. Each scan stops at a small
  // allowance of its own: a rule that needs more per window than that is
  // out of cache however long its subject.
  auto scan = [&](std::string_view subject, double ns_per_byte = kProbeNsPerByte, double* costliest = nullptr) {
    MatchCounter counter;
    std::vector<Span> spans;
    WorkBudget budget(kProbeScanTime);
    const std::chrono::nanoseconds before = thread_cpu_time();
    const bool stopped =
        scan_pattern(pattern, subject, counter, spans, budget, &groups,
                     pattern.longest_match ? kWindowStep : kProbeWindowStep) == ScanLimit::WorkLimit;
    const std::size_t read = budget.read();
    const std::chrono::nanoseconds took = thread_cpu_time() - before;
    // A scan stopped at its allowance is judged on what it read: its windows
    // shrink as it turns slow, so it stops having read a small part.
    const double bytes = static_cast<double>(stopped ? read : std::max(read, subject.size()));
    const double allowed =
        ns_per_byte * bytes +
        static_cast<double>(kProbePerMatch.count() * static_cast<std::int64_t>(counter.count() + 1));
    const double rate = static_cast<double>(took.count()) / bytes;
    if (static_cast<double>(took.count()) > allowed && (costliest == nullptr || rate > *costliest * kProbeSettled)) {
      if (costliest != nullptr) *costliest = std::max(*costliest, rate);
      return false;
    }
    most_ns_per_byte = std::max(most_ns_per_byte, rate);
    return true;
  };
  // A rule with a string-end "$" is probed where it may step over a final
  // newline, so its search for groups is measured too.
  auto probed = [&](std::string subject) {
    if (pattern.stepped_newline) subject += '\n';
    return subject;
  };
  // Random mixtures come first: text on which the engine may build a new
  // state per byte, which periodic text never shows. They mix all the
  // samples, then each two neighbours among them (a rule's terminator, mixed
  // in, would end every long match early). By the neighbours an honest
  // rule's states are built, so their mixtures are held to a rate per
  // character as well: a state per character of 3 or 4 bytes is cheap per
  // byte, and costs as much per character as a state per byte does. Each scan draws afresh, since a
  // second scan of the same text meets the states the first built, and a
  // mixture passes when one of a few draws keeps to the rate, or costs a
  // small share of the costliest draw before it: states an honest rule
  // builds once are built by then, a state per byte never is. A share holds
  // however busy the machine is, where a rate may not: a processor shared
  // with other work makes each draw dearer alike.
  // The draws are seeded, so a rule gets one verdict however often it is built.
  if (translated.samples.size() > 1) {
    std::minstd_rand draw(kProbeSeed);
    auto fits = [&](std::size_t first, std::size_t count, std::size_t size, bool per_character = false) {
      // Past the probe's time a mixture still unmet is taken as never met.
      double costliest = 0;
      for (int attempt = 0; attempt < kProbeDraws && thread_cpu_time() - began <= kProbeTime; ++attempt) {
        std::string subject;
        std::size_t characters = 0;
        for (; subject.size() < size; ++characters) subject += units[first + draw() % count];
        const double ns_per_byte =
            per_character ? std::min(kProbeMixtureNsPerByte,
                                     kProbeMixtureNsPerCharacter * static_cast<double>(characters) /
                                         static_cast<double>(subject.size()))
                          : kProbeMixtureNsPerByte;
        if (scan(probed(std::move(subject)), ns_per_byte, &costliest)) return true;
      }
      return false;
    };
    for (std::size_t size = kProbeFirstBytes;; size = std::min(2 * size, most)) {
      if (!fits(0, translated.samples.size(), size)) return Probed::OutOfCache;
      if (size >= most) break;
    }
    for (std::size_t first = 0; first + 1 < translated.samples.size() && thread_cpu_time() - began <= kProbeTime;
         ++first) {
      if (!fits(first, 2, kProbeFirstBytes, true)) return Probed::OutOfCache;
    }
  }
  // Past the probe's time the rule is taken with what was measured: each
  // scan so far kept to the rate, and answers are bounded by the allowance.
  for (std::size_t u = 0; u < units.size() && thread_cpu_time() - began <= kProbeTime; ++u) {
    std::string subject;
    for (std::size_t size = kProbeFirstBytes;; size = std::min(2 * size, most)) {
      while (subject.size() < size) subject += units[u];
      const std::string whole = probed(subject);
      if (!scan(whole) && !scan(whole)) return Probed::OutOfCache;
      if (size >= most || thread_cpu_time() - began > kProbeTime) break;
    }
  }
  if (groups.measured) {
    if (groups.most_ns_per_byte > kProbeNsPerByte) return Probed::TooSlow;
    pattern.group_ns_per_byte = groups.most_ns_per_byte;
  }
  pattern.ns_per_byte = most_ns_per_byte;
  return Probed::Fast;
}

}  // namespace

common::Expected<CompiledPattern, std::string> compile(std::string_view expression) {
  auto translated = translate(expression);
  if (!translated) return common::unexpected(std::move(translated.error()));
  for (std::int64_t memory : kEngineMemory) {
    auto built = build_engines(*translated, memory);
    if (!built) return built;
    const Probed probed = probe(*built, *translated);
    if (probed == Probed::Fast) return built;
    if (probed == Probed::TooSlow) break;
  }
  return common::unexpected("expression cannot be scanned within its work limit: " + std::string(expression));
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
