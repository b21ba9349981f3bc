#include "guardrails/detector/scan.h"

#include <algorithm>
#include <ctime>

#include <re2/re2.h>

#include "guardrails/detector/automaton.h"
#include "guardrails/detector/tree.h"
#include "memory/release.h"
#include "text/unicode.h"

namespace guardrails::detector {

namespace {
thread_local std::uint64_t cpu_reads = 0;
}  // namespace

std::uint64_t thread_cpu_reads() { return cpu_reads; }

std::chrono::nanoseconds thread_cpu_time() {
  ++cpu_reads;
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

CompiledPattern fresh_engines(const CompiledPattern& pattern) {
  CompiledPattern out = pattern;
  for (auto* engine : {&out.expression, &out.stepped_newline, &out.without_string_end, &out.unfinished,
                       &out.candidates, &out.required}) {
    if (*engine) *engine = std::make_shared<const re2::RE2>((*engine)->pattern(), (*engine)->options());
  }
  return out;
}

CompiledPattern lean_engines(const CompiledPattern& pattern) {
  CompiledPattern out = pattern;
  for (auto* engine : {&out.expression, &out.stepped_newline, &out.without_string_end, &out.unfinished,
                       &out.candidates, &out.required}) {
    if (!*engine) continue;
    re2::RE2::Options options = (*engine)->options();
    options.set_max_mem(std::min<std::int64_t>(options.max_mem(), kLeanEngineBytes));
    auto lean = std::make_shared<const re2::RE2>((*engine)->pattern(), options);
    // A program too large for the lean budget keeps the shared engine.
    if (lean->ok()) *engine = std::move(lean);
  }
  return out;
}

std::int64_t engine_memory(const CompiledPattern& pattern) {
  std::int64_t bytes = 0;
  for (const auto* engine : {&pattern.expression, &pattern.stepped_newline, &pattern.without_string_end,
                             &pattern.unfinished, &pattern.candidates, &pattern.required}) {
    if (*engine) bytes += (*engine)->options().max_mem();
  }
  return bytes;
}

bool EngineRoom::take(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > free_) return false;
  free_ -= bytes;
  return true;
}

void EngineRoom::give_back(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  free_ += bytes;
}

std::int64_t EngineRoom::in_use() const {
  std::lock_guard lock(mutex_);
  return capacity_ - free_;
}

std::shared_ptr<MemoryBound> host_memory() {
  static const auto host = std::make_shared<EngineRoom>(kHostCopyBytes);
  return host;
}

namespace {

// What one unit of the cost model's work (automaton.h `Work::cost`) costs
// the engine at most: some 10 to 40 ns measured.
constexpr double kModelUnitNs = 40;

// The text ahead of a window that grows from a match running past its end,
// walked on the cost model before a search reads it: the model is read on
// from where it stopped, so a match is walked once however many windows
// grow over it, and it stops within what it is given. A long match the
// engine reads through states it has built (a key's base64) is then read
// in windows twice as long each time, so that searching it again from its
// start costs a few times one pass; text that builds a state per byte
// (crafted) stops the walk within a share of the allowance, and the window
// is then sized for the most the engine may cost a byte.
class TextAhead {
 public:
  explicit TextAhead(const CompiledPattern& pattern) : tree_(pattern.tree.get()) {}

  // Whether `engine`'s search from `from` (anchored there, or not) reads
  // the text up to `to` for no more than `spare_ns` beyond what it has
  // read, and with the states it builds well inside the engine's cache (a
  // search out of cache goes on with the NFA, from the window's start):
  // false once the model found that text costly for this search.
  bool cheap(const re2::RE2& engine, std::string_view subject, std::size_t from, bool anchored, std::size_t to,
             double spare_ns) {
    if (tree_ == nullptr || spare_ns <= 0) return false;
    if (!walked_ || walk_.from != from || walk_.anchored != anchored) {
      walk_ = Automaton::Walk{.from = from, .anchored = anchored};
      walked_ = true;
      costly_ = false;
      state_bytes_before_ = work_.state_bytes;
    }
    if (costly_) return false;
    if (!model_) {
      model_ = Automaton::build(*tree_, Automaton::Direction::Forward, kMostInstructions);
      if (!model_) {
        tree_ = nullptr;
        return false;
      }
    }
    const Halt halt{.cost = work_.cost() + static_cast<std::uint64_t>(spare_ns / kModelUnitNs)};
    costly_ = !model_->walk_on(subject, walk_, to, work_, halt) ||
              work_.state_bytes - state_bytes_before_ > static_cast<std::uint64_t>(engine.options().max_mem() / 8);
    return !costly_;
  }

 private:
  static constexpr std::size_t kMostInstructions = 1 << 17;
  const Tree* tree_;
  std::unique_ptr<Automaton> model_;
  Automaton::Walk walk_;
  Work work_;
  std::uint64_t state_bytes_before_ = 0;  // when this walk began
  bool walked_ = false;
  bool costly_ = false;
};

// The engines one scan searches with: the pattern's warmed ones, shared
// with every other scan of it, until the scan is past its estimate; then
// copies of its own, built once, charged at their budgets (what they may
// come to hold) to the detector's room and its memory bound, and let go
// (and given back to both) when the scan ends.
class ScanEngines {
 public:
  explicit ScanEngines(const CompiledPattern& pattern) : pattern_(pattern) {}
  ~ScanEngines() {
    if (!own_) return;
    own_.reset();
    if (taken_ > 0) {
      if (pattern_.bound) pattern_.bound->give_back(taken_);
      pattern_.room->give_back(taken_);
    }
    // Their states, megabytes of them, are free in this thread's heap now,
    // and resident until released (memory/release.h): paced, and only by a
    // scan that built copies, never by one that searched the shared engines.
    memory::release_own_copies();
  }
  ScanEngines(const ScanEngines&) = delete;
  ScanEngines& operator=(const ScanEngines&) = delete;

  // The pattern as built, for what does not depend on the engine.
  const CompiledPattern& shared() const { return pattern_; }

  // The text ahead of this scan's growing windows.
  TextAhead& ahead() { return ahead_; }

  // The engines to search `searched` bytes with now. A scan past its
  // estimate that finds the room or the memory bound full goes on with lean
  // copies of its own (a small budget each, charged nowhere: there are never more of them
  // than the scans' pool has threads), never with the shared ones again: a crafted
  // scan there would empty the states every honest scan of the rule
  // searches, and make them wait for its searches while it reset them. It
  // may be an honest scan that met states others emptied: on lean engines
  // it is slower, and stays bounded by its own allowance. So does a scan
  // whose next search would hold the shared engines long on the clock: a
  // scan that must reset their states waits for every search under way,
  // and every other scan of the rule waits behind it, so one slow search of
  // a thread a busy machine runs a thirtieth of the time held an honest
  // scan of a few microseconds past its check's timeout.
  const CompiledPattern* get(WorkBudget& budget, std::size_t searched) {
    if (own_) return &*own_;
    if (!pattern_.room || !(budget.past_estimate() || budget.outlasts_a_shared_search(searched))) return &pattern_;
    const std::int64_t bytes = engine_memory(pattern_);
    const bool room = pattern_.room->take(bytes);
    // A pattern given a room but no bound (scanned outside a gateway) has
    // only the room to charge.
    const bool charged = room && (!pattern_.bound || pattern_.bound->take(bytes));
    if (room && !charged) pattern_.room->give_back(bytes);
    const std::chrono::nanoseconds before = thread_cpu_time();
    if (charged) {
      taken_ = bytes;
      own_ = fresh_engines(pattern_);
    } else {
      own_ = lean_engines(pattern_);
    }
    budget.excuse_since(before);
    return &*own_;
  }

 private:
  const CompiledPattern& pattern_;
  std::optional<CompiledPattern> own_;
  std::int64_t taken_ = 0;
  TextAhead ahead_{pattern_};
};

// The bytes a search from `from` to `stop` read: up to the byte after its
// match (where the engine saw the match could not go on), or its whole
// window when it found none. What the scan's looks are paced by.
std::size_t searched_bytes(bool hit, const re2::StringPiece& found, std::string_view subject, std::size_t from,
                           std::size_t stop) {
  if (!hit) return stop - from;
  const auto end = static_cast<std::size_t>(found.data() - subject.data()) + found.size();
  return std::min(stop, end + 1) - from;
}

// What a window holds at least beyond the longest match, and the least a
// first window of a pattern with no longest match holds, when the scan is
// too slow per byte for more.
constexpr std::size_t kLeastWindowStep = 1024;
constexpr std::size_t kLeastOpenWindow = 1024;

// What a search costs at most per byte and instruction of the program, on
// text that builds an engine state per byte until it falls back to RE2's
// NFA (some 10 ns a step measured). Also what the search for the groups of
// one match costs when warming never met one.
constexpr std::chrono::nanoseconds kGroupSearchStep = std::chrono::nanoseconds(10);

// The share of what is left of a scan's allowance (or of its time to the
// deadline) one search of a growing window may take.
constexpr double kGrowingSearchShare = 1.0 / 8;

// How long the window from `from` holding a match running past its end
// grows to, from `open_bytes`, after a search of it that cost `ns_per_byte`;
// none when not even a step more fits in what is left of the allowance.
// Twice as long, so that a match running far costs a few times one search
// of it, when what a share of what is left holds, with the bytes already
// searched at the rate just measured, affords the bytes ahead at the most
// `engine` may cost a byte, or when the cost model, walked over them, finds
// the engine reads them within it (`TextAhead`): the text ahead is unread,
// and a window doubled at a cheap prefix's rate met text where the engine
// built a state per byte, one search of seconds where the allowance was
// 400 ms. Otherwise it holds what that share affords at the most a byte
// may cost; a large program's worst is tens of microseconds a byte, so a
// long match read so would be searched again from its start every
// kilobyte or two.
std::optional<std::size_t> grown_window(ScanEngines& engines, const WorkBudget& budget, std::string_view subject,
                                        std::size_t from, bool anchored, std::size_t open_bytes, double ns_per_byte,
                                        const re2::RE2& engine, std::size_t step) {
  const std::size_t least_step = budget.window(std::min(kLeastWindowStep, step), step);
  if (!budget.affords_reading(open_bytes + least_step, ns_per_byte)) return std::nullopt;
  const double worst = std::max(ns_per_byte, static_cast<double>(kGroupSearchStep.count()) * engine.ProgramSize());
  const double share = kGrowingSearchShare * static_cast<double>(budget.left_to_search().count());
  const double spare = share - ns_per_byte * static_cast<double>(open_bytes);
  const double doubled = static_cast<double>(std::max(open_bytes, least_step));
  const double ahead = spare / worst;
  if (ahead < doubled && from + open_bytes < subject.size() &&
      engines.ahead().cheap(engine, subject, from, anchored, from + open_bytes + static_cast<std::size_t>(doubled),
                            spare)) {
    return open_bytes + static_cast<std::size_t>(doubled);
  }
  const double more = std::clamp(ahead, static_cast<double>(std::min(kLeastWindowStep, step)), doubled);
  return open_bytes + static_cast<std::size_t>(more);
}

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

// The match of the pattern that starts at `start`, as a search anchored
// there finds it; none when no match starts there. With no longest match,
// the window grows from `start`, searched with the cut-short form, until
// the match found ends before the window's end (see `find`).
ScanResult<std::optional<Span>> anchored_at(ScanEngines& engines, std::string_view subject, std::size_t start,
                                            WorkBudget& budget, std::size_t step) {
  const CompiledPattern& pattern = engines.shared();
  const std::size_t size = subject.size();
  const re2::StringPiece whole(subject.data(), size);
  std::size_t stop = pattern.longest_match ? std::min(size, start + *pattern.longest_match)
                                           : character_start(subject, std::min(size, start + budget.window(
                                                 std::min(kLeastOpenWindow, 3 * step), 3 * step)));
  for (;;) {
    const CompiledPattern* searched = engines.get(budget, stop - start);
    if (searched == nullptr) return common::unexpected(ScanLimit::WorkLimit);
    const bool cut = stop < size && !pattern.longest_match;
    const re2::RE2& engine = cut ? *searched->unfinished : *searched->expression;
    re2::StringPiece found;
    const WorkBudget::Mark before = budget.mark();
    const bool hit = engine.Match(cut ? re2::StringPiece(subject.data(), stop) : whole, start, stop,
                                  re2::RE2::ANCHOR_START, &found, 1);
    if (!budget.spend(searched_bytes(hit, found, subject, start, stop))) {
      return common::unexpected(ScanLimit::WorkLimit);
    }
    if (!hit) return std::optional<Span>();
    const std::size_t end = start + found.size();
    if (!cut || end < stop) return std::optional<Span>(Span{start, end});
    // Grown as `find` grows a window.
    const std::size_t open_bytes = stop - start;
    const double ns_per_byte = static_cast<double>(budget.cost_since(before).count()) /
                               static_cast<double>(std::max<std::size_t>(open_bytes, 1));
    const std::optional<std::size_t> next =
        grown_window(engines, budget, subject, start, true, open_bytes, ns_per_byte, engine, step);
    if (!next) return common::unexpected(ScanLimit::WorkLimit);
    stop = character_start(subject, size - start > *next ? start + *next : size);
  }
}

// The first match that starts at `pos` or later, for a pattern searched
// through its candidate form: that form matches wherever the pattern does
// (and more often), and its own search costs one pass where the pattern's
// would build a state per byte. Its first match from `pos` starts at the
// first place the pattern may match; the pattern, searched anchored there,
// either matches (that is its first match: it matches nowhere before) or
// not, and the search goes on one character further. The form has a longest
// match, so it is searched a window at a time as a pattern with one is.
// With `limit`, only matches that start there or before are looked for (a
// window reads no further than the form's longest match past it): none when
// no match starts in [pos, limit].
ScanResult<std::optional<Span>> find_by_candidates(ScanEngines& engines, std::string_view subject, std::size_t pos,
                                                   WorkBudget& budget, std::size_t step,
                                                   std::size_t limit = std::string_view::npos) {
  const CompiledPattern& pattern = engines.shared();
  const std::size_t size = subject.size();
  const re2::StringPiece whole(subject.data(), size);
  const std::size_t longest = pattern.candidates_longest;
  const std::size_t last = std::min(limit, size);
  for (std::size_t from = pos; from <= last;) {
    std::size_t stop = window_end(longest, from, size, step, budget);
    if (limit != std::string_view::npos) stop = std::min(stop, std::max(from, std::min(size, limit + longest)));
    const CompiledPattern* searched = engines.get(budget, stop - from);
    if (searched == nullptr) return common::unexpected(ScanLimit::WorkLimit);
    re2::StringPiece found;
    const bool hit = searched->candidates->Match(whole, from, stop, re2::RE2::UNANCHORED, &found, 1);
    if (!budget.spend(searched_bytes(hit, found, subject, from, stop))) {
      return common::unexpected(ScanLimit::WorkLimit);
    }
    const std::size_t start = hit ? static_cast<std::size_t>(found.data() - subject.data()) : stop;
    if (hit && start > last) return std::optional<Span>();  // the first candidate is past the limit
    if (stop < size && (!hit || start + longest > stop)) {
      // No candidate starts before stop - longest: the next window starts there.
      from = std::max(from + 1, stop - longest);
      continue;
    }
    if (!hit) return std::optional<Span>();
    auto match = anchored_at(engines, subject, start, budget, step);
    if (!match || *match) return match;
    if (start >= size) return std::optional<Span>();
    from = start + text::decode(subject, start).length;
  }
  return std::optional<Span>();
}

// The first match that starts at `pos` or later, for a pattern searched
// through its candidate form that holds a required part (detector.h): a
// match starting at `s` holds a match of the part's form starting between
// `s` and `s + reach`, so no match starts more than `reach` bytes before
// the first place the form matches from where the search stands. The
// candidates are looked for only from there to that place; then the form
// is searched again one character past it. Where the form matches seldom
// (a word the pattern requires, with what follows it), a scan costs one
// pass of the form and a few candidates around each place it matches,
// where the candidate form alone (which may match at every character of
// its head's reach before each place the word stands) makes a search or
// two at each of those characters.
ScanResult<std::optional<Span>> find_by_required(ScanEngines& engines, std::string_view subject, std::size_t pos,
                                                 WorkBudget& budget, std::size_t step) {
  const CompiledPattern& pattern = engines.shared();
  const std::size_t size = subject.size();
  const re2::StringPiece whole(subject.data(), size);
  const std::size_t longest = pattern.required_longest;
  // No match starts in [pos, checked); every match starting at `checked` or
  // later holds one of the form starting at `from` or later.
  std::size_t checked = pos;
  std::size_t from = pos;
  while (from <= size) {
    const std::size_t stop = window_end(longest, from, size, step, budget);
    const CompiledPattern* searched = engines.get(budget, stop - from);
    if (searched == nullptr) return common::unexpected(ScanLimit::WorkLimit);
    re2::StringPiece found;
    const bool hit = searched->required->Match(whole, from, stop, re2::RE2::UNANCHORED, &found, 1);
    if (!budget.spend(searched_bytes(hit, found, subject, from, stop))) {
      return common::unexpected(ScanLimit::WorkLimit);
    }
    const std::size_t at = hit ? static_cast<std::size_t>(found.data() - subject.data()) : stop;
    if (stop < size && (!hit || at + longest > stop)) {
      // No match of the form starts before stop - longest.
      from = std::max(from + 1, stop - longest);
      continue;
    }
    if (!hit) return std::optional<Span>();
    checked = std::max(checked, at > pattern.required_reach ? at - pattern.required_reach : 0);
    auto match = find_by_candidates(engines, subject, checked, budget, step, at);
    if (!match || *match) return match;
    if (at >= size) return std::optional<Span>();
    from = at + text::decode(subject, at).length;
    checked = from;
  }
  return std::optional<Span>();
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
  if (pattern.required) return find_by_required(engines, subject, pos, budget, step);
  if (pattern.candidates) return find_by_candidates(engines, subject, pos, budget, step);
  const std::size_t size = subject.size();
  const re2::StringPiece whole(subject.data(), size);
  const std::size_t longest = pattern.longest_match.value_or(step);
  std::size_t stop = pattern.longest_match ? window_end(longest, pos, size, step, budget)
                                           : character_start(subject, std::min(size, pos + budget.window(
                                                 std::min(kLeastOpenWindow, 3 * step), 3 * step)));
  bool anchored = false;
  for (;;) {
    const CompiledPattern* searched = engines.get(budget, stop - pos);
    if (searched == nullptr) return common::unexpected(ScanLimit::WorkLimit);
    const bool cut = stop < size && !pattern.longest_match;
    const re2::RE2& engine = cut ? *searched->unfinished : *searched->expression;
    re2::StringPiece found;
    const WorkBudget::Mark before = budget.mark();
    const bool hit = engine.Match(cut ? re2::StringPiece(subject.data(), stop) : whole, pos, stop,
                                  anchored ? re2::RE2::ANCHOR_START : re2::RE2::UNANCHORED, &found, 1);
    const std::size_t start = hit ? static_cast<std::size_t>(found.data() - subject.data()) : stop;
    const std::size_t end = hit ? start + found.size() : stop;
    if (!budget.spend(searched_bytes(hit, found, subject, pos, stop))) return common::unexpected(ScanLimit::WorkLimit);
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
    // The next window grows from `from` (`grown_window`: at most twice as
    // long, and no longer than a share of the rest of the allowance, or of
    // the time to the deadline at the share of a processor the scan has
    // had, holds). When not even a step fits in what is left of the
    // allowance, the scan ends here, rather than one long search past it.
    const std::size_t read = stop - pos;
    const double ns_per_byte = static_cast<double>(budget.cost_since(before).count()) /
                               static_cast<double>(std::max<std::size_t>(read, 1));
    const std::optional<std::size_t> next =
        grown_window(engines, budget, subject, from, hit, stop - from, ns_per_byte, engine, step);
    if (!next) return common::unexpected(ScanLimit::WorkLimit);
    pos = from;
    anchored = hit;
    stop = character_start(subject, size - pos > *next ? pos + *next : size);
  }
}

// A search for the groups of a match this short or shorter costs its call
// more than its bytes: warming learns no rate per byte from it.
constexpr std::size_t kShortGroupSearch = 256;

// Where a match that reaches the end of `subject` really ends: before the
// final newline when a string-end "$" stepped over it. None when finding
// out would pass the allowance.
//
// The expression's paths are those of it without the "$", each with the
// "$" as its last choice, so the preferred match of the expression without
// it ends where the preferred path does. When that is the subject's end,
// the "$" took no newline; when it is the final newline, it stepped over
// it. Only when that path ends earlier (a lazy repeat before the "$") is
// the search for groups asked, at twice what warming the rule measured per
// byte (its program's size in steps per byte when warming met none). Warming
// always asks it, to learn that cost.
std::optional<std::size_t> match_end(ScanEngines& engines, std::string_view subject, std::size_t start,
                                     std::size_t end, WorkBudget& budget, GroupSearches* learned) {
  const CompiledPattern& pattern = engines.shared();
  if (!pattern.stepped_newline || end != subject.size() || subject.empty() || subject.back() != '\n') return end;
  const CompiledPattern* searched = engines.get(budget, end - start);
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

}  // namespace

// All leftmost-first, non-overlapping matches of the pattern, each counted;
// an empty match right where the previous match ended is not reported, and
// the search then moves on by one character. Each search asks only for the
// match bounds and reads at most one window.
std::optional<ScanLimit> scan_pattern(const CompiledPattern& pattern, std::string_view subject, MatchCounter& counter,
                                      std::vector<Span>& out, WorkBudget& budget, GroupSearches* learned,
                                      std::size_t step) {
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

}  // namespace guardrails::detector
