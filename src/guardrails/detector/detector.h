#pragma once
// One compiled deterministic guardrail rule: a list of RE2 patterns and one
// replacement text. Immutable once built and shared by reference count, so
// any number of threads may scan it at once without a lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

class EngineRoom;
class MemoryBound;
struct Tree;

inline constexpr std::size_t kMaxSubjectBytes = 1'048'576;
inline constexpr std::size_t kMaxMatches = 4'096;
// The room one detector has for engines of their own that scans past their
// estimate build (see scan.h `EngineRoom`): a few copies of a rule whose
// engines have the larger budget, a dozen of one with the smaller.
inline constexpr std::int64_t kCopyRoomBytes = std::int64_t{384} << 20;

// The thread CPU time each pattern's search of one subject may take: a floor
// plus a share per subject byte. A detector's first scans build the DFA
// states they meet (some 20 ms for a counted repeat such as \w{20,500}),
// later ones reuse them (under 20 ns per byte for most rules): the floor is
// five times the first. The share keeps the costliest honest field rule
// (a word boundary before a lazy gap, then a literal, over JSON lines
// holding thousands of its matches: some 140 ns a byte) under half of it,
// alone or beside fifteen other scans of its detector, so that a slower or
// busier machine (a thread's processor time grows when its core is
// contended) gives the same verdict. Leftmost-first matching may look far
// past each match, so a scan's work is not bounded by its subject and match
// count alone; past this allowance the scan fails as a scan past the other
// limits does. The allowance is looked at after a scan's first search and
// then at an interval set by what the scan itself has cost so far (not by
// what warming measured), and one search reads at most a window a few
// times the pattern's longest match (when that is finite) or, when it is
// not, a window that grows from where a match running past its end starts;
// a window holds no more than a fiftieth of the floor costs at the scan's
// measured cost per byte (but always the longest match and a step more), so
// a scan stops within its allowance plus one such search. A rule is judged
// when it is built (see `compile`): one whose searches would cost ordinary
// text more than its allowance, or build more states than its engine keeps,
// is refused there, and the states of the rest are built by then.
inline constexpr std::chrono::nanoseconds kScanTimeFloor = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds kScanTimePerByte = std::chrono::nanoseconds(300);

enum class ScanLimit { InspectionLimit, MatchLimit, WorkLimit };

using ScanClock = std::chrono::steady_clock;

// The Python-facing text of a scan-limit failure.
std::string_view scan_limit_message(ScanLimit limit);

struct CompiledPattern {
  // Compiled with no capturing group: searches ask only for the match
  // bounds, which RE2 finds with its DFA alone.
  std::shared_ptr<const re2::RE2> expression;
  // The same expression with its groups, present when a string-end "$" may
  // step over a final newline: each group holds that newline, which the
  // match ends before. Asked only of a match that ends the subject.
  std::shared_ptr<const re2::RE2> stepped_newline;
  // With it, the expression with that "$" written as nothing: its preferred
  // match from a match's start ends where the expression's preferred path
  // does, when that is the subject's end or its final newline. One pass of
  // the DFA, where the search for groups may take the NFA.
  std::shared_ptr<const re2::RE2> without_string_end;
  // The most bytes one match can span; none when unbounded.
  std::optional<std::size_t> longest_match;
  // When that is unbounded: the expression with each character and
  // assertion written as "that, or the text's end". Searched leftmost-first
  // on a subject cut at a window's end, it finds the window's match when no
  // path of higher priority runs past that end, and otherwise a match
  // ending there.
  std::shared_ptr<const re2::RE2> unfinished;
  // With it, the rule as parsed: a scan whose window grows from a match
  // running past its end walks the text ahead on the cost model
  // (automaton.h) before a search reads it, so that a long match is read
  // in windows twice as long each time where the model finds the engine
  // reads it cheaply.
  std::shared_ptr<const Tree> tree;
  // When the pattern is searched through a form that finds the first place
  // it may match at (see probe.h): that form, and the most bytes one of its
  // matches spans.
  std::shared_ptr<const re2::RE2> candidates;
  std::size_t candidates_longest = 0;
  // With that form, when the pattern holds a required part after a head of
  // bounded width (tree.h `required_part`): that part's form, its longest
  // match, and the head's longest width. A scan searches for the part
  // first, and for candidates only within that width before where it
  // matches: one search of the part where the form alone would be searched
  // again at each character before every place it matches and the pattern
  // does not.
  std::shared_ptr<const re2::RE2> required;
  std::size_t required_longest = 0;
  std::size_t required_reach = 0;
  // The most its scans cost per byte their searches read on the texts it
  // was warmed with, their states built: how often a scan looks at its
  // allowance, and the estimate past which a scan goes on with engines of
  // its own. Measured, not judged: a rule's verdict is counted (probe.h).
  double ns_per_byte = 0;
  // What the search for groups of one match cost per byte on those texts;
  // none when they held no match ending in a final newline.
  std::optional<double> group_ns_per_byte;
  // Matches are searched for Luhn-valid card numbers instead of being taken whole.
  bool card_number = false;
  // The room for engines of their own that scans past their estimate
  // build (see scan.h), shared by the detector's patterns; none while the
  // pattern is being built and warmed.
  std::shared_ptr<EngineRoom> room;
  // What those copies are charged to beside the room: the memory bound of
  // whoever scans the detector (memory_bound.h); set with the room.
  std::shared_ptr<MemoryBound> bound;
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
  // Gives the patterns one room of `kCopyRoomBytes` for the engines of
  // their own that scans past their estimate build, charged to `bound` too.
  Detector(std::vector<CompiledPattern> patterns, std::string replacement, std::shared_ptr<MemoryBound> bound);

  // The same detector (its warmed engines and its room shared) whose scans
  // charge the engines of their own they build to `bound`: what a gateway
  // serves, charged to its memory bound.
  std::shared_ptr<const Detector> charged_to(std::shared_ptr<MemoryBound> bound) const;

  // The merged matched ranges of `subject`, ascending, disjoint and not
  // touching. A scan past `deadline` (looked at as its allowance is) ends
  // as one past its allowance. `past_estimate` is called, on the scanning
  // thread, when a pattern's scan turns out to cost several times per byte
  // what its probe measured, or more than its subject's share of the
  // allowance (so that a caller on a shared pool can move the rest
  // elsewhere); it is called again at each later look at the scan's work
  // (a caller that could not move the scan at first may later), and for a
  // later pattern. The
  // one-argument form is bounded by the allowance alone and tells no one.
  ScanResult<std::vector<Span>> spans(std::string_view subject, ScanClock::time_point deadline,
                                      const std::function<void()>& past_estimate) const;
  ScanResult<std::vector<Span>> spans(std::string_view subject) const {
    return spans(subject, ScanClock::time_point::max(), [] {});
  }
  // `subject` with every merged range replaced; none when nothing matched.
  ScanResult<std::optional<std::string>> redact(std::string_view subject, ScanClock::time_point deadline,
                                                const std::function<void()>& past_estimate) const;
  ScanResult<std::optional<std::string>> redact(std::string_view subject) const {
    return redact(subject, ScanClock::time_point::max(), [] {});
  }

  const std::string& replacement() const { return replacement_; }

  // The most memory the detector's engines may hold: the budgets of the
  // engines its build warmed, and the room for scans' own copies.
  std::int64_t memory_cap() const;
  // What that room holds now.
  std::int64_t copies_in_use() const;

 private:
  std::vector<CompiledPattern> patterns_;
  std::string replacement_;
};

// Detectors by policy adapter id, as `serve` was given them.
using DetectorMap = std::map<std::string, std::shared_ptr<const Detector>>;

// Translation plus RE2 build (card-number flag off), the verdict on the
// rule's cost counted on the probe's texts (probe.h), which also picks how
// it is searched and its engines' memory budget, and the warming of its
// engines on those texts: a rule no way of searching keeps within the
// bounds is refused with a message naming it. The refusal message on
// failure.
common::Expected<CompiledPattern, std::string> compile(std::string_view expression);

// Builds a detector from its JSON spec, with the construction checks in
// order; the message of the first that fails. Its scans' copies are charged
// to `bound`.
common::Expected<std::shared_ptr<const Detector>, std::string> build(std::string_view spec_json,
                                                                     std::shared_ptr<MemoryBound> bound);

}  // namespace guardrails::detector
