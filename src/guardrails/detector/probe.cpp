#include "guardrails/detector/probe.h"

#include <algorithm>
#include <memory>
#include <random>

#include "guardrails/detector/automaton.h"
#include "guardrails/detector/field_text.h"
#include "text/unicode.h"

namespace guardrails::detector {

namespace {

// Ordinary text of each kind: a draw that builds states and a draw that
// measures.
constexpr std::size_t kFieldBuildBytes = 48 * 1024;
constexpr std::size_t kFieldBytes = 16 * 1024;
// Texts of the rule's own characters run from this up to a few times its
// longest match (a window's step when it has none).
constexpr std::size_t kOwnLeastBytes = 4 * 1024;
constexpr std::size_t kOwnMostBytes = 32 * 1024;
constexpr std::size_t kOpenLongest = 16 * 1024;
// A mixture of two neighbours: a draw that builds the states of its runs
// (a counted repeat of a few hundred reaches its steady states), and a draw
// measured.
constexpr std::size_t kPairBuildBytes = 3 * 1024;
constexpr std::size_t kPairBytes = 1024;
constexpr std::size_t kMatchBytes = 8 * 1024;
constexpr std::uint32_t kMatchCount = 1000;
constexpr int kMatchDraws = 4;
// Neighbour pairs mixed; a rule has at most 48 samples.
constexpr std::size_t kMostPairs = 48;
constexpr std::uint_fast32_t kSeed = 7;

// What a walk that builds states may cost per byte before the way is given
// up: ordinary text costs an honest rule under one unit a byte however
// cold its engine; its own characters (a counted repeat of a thousand read
// at every count) some hundreds to a few thousand. A text that only builds
// is held to these alone.
constexpr double kWarmFieldUnitsPerByte = 64;
constexpr double kWarmOwnUnitsPerByte = 4096;

// What the judge walks at most for one rule, all ways together, in its own
// effort (Work::effort): some tenths of a second of the building thread.
constexpr std::uint64_t kJudgeEffort = std::uint64_t{64} << 20;

// How many times over the searches of a walk may read a text of the rule's
// own characters.
constexpr std::uint64_t kMostReadsPerByte = 8;

// The matches one scan finds at most (detector.h `kMaxMatches`).
constexpr std::size_t kMostMatches = 4096;

std::size_t next_char(std::string_view text, std::size_t at) {
  return at < text.size() ? at + text::decode(text, at).length : at + 1;
}

// The automata of one way of scanning a rule, and what walking text with
// them has cost.
class ModelScan {
 public:
  static std::unique_ptr<ModelScan> make(const Translation& translated, const Judgement& way) {
    // The engine refuses programs past a fraction of this; a bound on the
    // model's own.
    constexpr std::size_t kMostInstructions = 1 << 17;
    std::unique_ptr<ModelScan> scan(new ModelScan());
    scan->forward_ = Automaton::build(translated.tree, Automaton::Direction::Forward, kMostInstructions);
    if (!scan->forward_) return nullptr;
    if (!way.candidates) {
      scan->backward_ = Automaton::build(translated.tree, Automaton::Direction::Backward, kMostInstructions);
      return scan->backward_ ? std::move(scan) : nullptr;
    }
    scan->longest_ = translated.longest_match;
    scan->candidates_forward_ = Automaton::build(*way.candidates, Automaton::Direction::Forward, kMostInstructions);
    scan->candidates_backward_ =
        Automaton::build(*way.candidates, Automaton::Direction::Backward, kMostInstructions);
    if (!scan->candidates_forward_ || !scan->candidates_backward_) return nullptr;
    return scan;
  }

  // What the walks cost, the bytes read through states already built
  // counted unless `reads_count_` is false.
  std::uint64_t cost() const {
    return cost_of(forward_work_) + cost_of(backward_work_) + cost_of(candidates_forward_work_) +
           cost_of(candidates_backward_work_);
  }
  std::uint64_t bytes() const {
    return forward_work_.bytes + backward_work_.bytes + candidates_forward_work_.bytes +
           candidates_backward_work_.bytes;
  }
  std::uint64_t effort() const {
    return forward_work_.effort() + backward_work_.effort() + candidates_forward_work_.effort() +
           candidates_backward_work_.effort();
  }
  std::uint64_t states() const {
    return forward_work_.states + backward_work_.states + candidates_forward_work_.states +
           candidates_backward_work_.states;
  }

  // The most state memory one forward or one backward engine holds.
  std::uint64_t memory() const {
    return std::max({forward_work_.state_bytes, backward_work_.state_bytes, candidates_forward_work_.state_bytes,
                     candidates_backward_work_.state_bytes});
  }
  std::size_t widest_forward_state() const { return forward_->widest_state(); }

  // What one walk cost: up to where its measured draw begins, and after.
  struct Walked {
    std::uint64_t building = 0;
    std::uint64_t measuring = 0;
    std::uint64_t new_states = 0;  // built after that place
    bool stopped = false;          // at a bound, before the text's end
    std::uint64_t misses = 0;      // places the form searched for first matched and the rule did not
  };

  // Finds the matches of `text` as a scan does, stopping once what it
  // costs up to `measure_from` passes `building`, what it costs after
  // passes `measuring`, or the model's own effort passes `effort`. When
  // `reads` is false, what the searches read through states built is not
  // counted, and the walk ends once they have read the text a few times
  // over: on text of the rule's own characters, leftmost-first searches may
  // read the same bytes again and again (`a[^!]*!|a` over a run of "a"),
  // which a scan's allowance bounds; what is judged there is the states.
  Walked walk(std::string_view text, std::size_t measure_from, std::uint64_t building, std::uint64_t measuring,
              std::uint64_t effort, bool reads) {
    effort_limit_ = effort;
    reads_count_ = reads;
    const std::uint64_t read_before = bytes();
    const std::uint64_t misses_before = misses_;
    const std::uint64_t began = cost();
    std::optional<std::pair<std::uint64_t, std::uint64_t>> measured_from;  // cost and states there
    auto reached = [&] {
      if (!measured_from) measured_from = std::make_pair(cost(), states());
    };
    // A text that only builds is measured at its end, past every search.
    const std::size_t mark_at = measure_from < text.size() ? measure_from : SIZE_MAX;
    for (Automaton* a : {forward_.get(), candidates_forward_.get()}) {
      if (a != nullptr) a->mark(mark_at, reached);
    }
    auto limit = [&] { return measured_from ? measured_from->first + measuring : began + building; };
    std::size_t pos = 0;
    bool ended = false;
    for (std::size_t matches = 0; cost() <= limit() && this->effort() <= effort; ++matches) {
      if (pos > text.size() || matches == kMostMatches) {
        ended = true;
        break;
      }
      if (pos >= mark_at) reached();
      if (!reads && bytes() - read_before > kMostReadsPerByte * text.size()) {
        ended = true;
        break;
      }
      auto found = candidates_forward_ ? candidate_match(text, pos, limit) : one_pass_match(text, pos, limit);
      if (!found) {
        ended = cost() <= limit() && this->effort() <= effort;
        break;
      }
      pos = found->second > pos ? found->second : next_char(text, found->first);
    }
    reached();
    for (Automaton* a : {forward_.get(), candidates_forward_.get()}) {
      if (a != nullptr) a->mark(SIZE_MAX, [] {});
    }
    return {measured_from->first - began, cost() - measured_from->first, states() - measured_from->second, !ended,
            misses_ - misses_before};
  }

 private:
  ModelScan() = default;

  template <class Limit>
  std::optional<std::pair<std::size_t, std::size_t>> one_pass_match(std::string_view text, std::size_t pos,
                                                                    const Limit& limit) {
    auto end = forward_->search(text, pos, text.size(), false, forward_work_, halt(forward_work_, limit()));
    if (!end) return std::nullopt;
    auto start = backward_->search_back(text, *end, pos, backward_work_, halt(backward_work_, limit()));
    return std::make_pair(start.value_or(*end), *end);
  }

  // The first place from `pos` where the candidate form matches and the
  // rule, searched anchored there, does too.
  template <class Limit>
  std::optional<std::pair<std::size_t, std::size_t>> candidate_match(std::string_view text, std::size_t pos,
                                                                     const Limit& limit) {
    for (std::size_t from = pos; from <= text.size() && cost() <= limit();) {
      auto end = candidates_forward_->search(text, from, text.size(), false, candidates_forward_work_,
                                             halt(candidates_forward_work_, limit()));
      if (!end) return std::nullopt;
      const std::size_t start =
          candidates_backward_->search_back(text, *end, from, candidates_backward_work_,
                                            halt(candidates_backward_work_, limit()))
              .value_or(*end);
      const std::size_t stop = longest_ ? std::min(text.size(), start + *longest_) : text.size();
      if (auto found = forward_->search(text, start, stop, true, forward_work_, halt(forward_work_, limit()))) {
        return std::make_pair(start, *found);
      }
      ++misses_;
      from = next_char(text, start);
    }
    return std::nullopt;
  }

  // Where a search with `work` stops, so that the whole walk stops at
  // `limit` and at the effort allowed.
  Halt halt(const Work& work, std::uint64_t limit) const {
    const std::uint64_t other_cost = cost() - cost_of(work);
    const std::uint64_t other_effort = effort() - work.effort();
    return {limit > other_cost ? limit - other_cost : 0,
            effort_limit_ > other_effort ? effort_limit_ - other_effort : 0, reads_count_};
  }

  std::uint64_t cost_of(const Work& w) const { return w.cost() - (reads_count_ ? 0 : w.bytes / 16); }

  std::unique_ptr<Automaton> forward_;
  std::unique_ptr<Automaton> backward_;
  std::unique_ptr<Automaton> candidates_forward_;
  std::unique_ptr<Automaton> candidates_backward_;
  std::optional<std::size_t> longest_;
  std::uint64_t effort_limit_ = UINT64_MAX;
  bool reads_count_ = true;
  std::uint64_t misses_ = 0;
  Work forward_work_;
  Work backward_work_;
  Work candidates_forward_work_;
  Work candidates_backward_work_;
};

// The memory one engine's DFA may keep under `budget`: the engine gives
// each of its DFAs about a third of it, less its program; a quarter leaves
// a margin for what the model leaves out.
std::uint64_t dfa_share(std::int64_t budget) { return static_cast<std::uint64_t>(budget) / 4; }

// How a way of scanning kept to the bounds: on every text (`Strict`), or
// only with fresh matches held to a mixture's bound, a match of the rule
// being such a mixture itself, or through a form that is no filter on
// mixtures of the rule's characters (`Lenient`).
enum class Kept { Strict, Lenient, Not };

// Whether fresh text kept to ordinary text's bound: it costs little, or it
// meets few new states and costs no more than the states an honest rule
// meets once (ordinary text of a kind holds some thousands of them, a few
// of which the building draw may have missed).
bool ordinary(const ModelScan::Walked& w, std::size_t bytes) {
  const auto b = static_cast<double>(bytes);
  const auto cost = static_cast<double>(w.measuring);
  return cost <= kFieldUnitsPerByte * b ||
         (static_cast<double>(w.new_states) <= kFieldNewStatesPerByte * b && cost <= kFieldOnceUnitsPerByte * b);
}

double mixture_bound(const ProbeText& probe, std::string_view fresh) {
  if (probe.kind != ProbeText::Kind::Pair) return kMixtureUnitsPerByte;
  const auto characters = static_cast<double>(text::count_chars(fresh));
  return std::min(kMixtureUnitsPerByte,
                  kMixtureUnitsPerCharacter * characters / std::max<double>(1, static_cast<double>(fresh.size())));
}

struct WayKept {
  Kept kept = Kept::Not;
  std::size_t budget = 0;
};

// How the way keeps within the bounds on `texts`, and the budget index that
// holds its states.
WayKept walk_all(const Translation& translated, const Judgement& way, const std::vector<ProbeText>& texts,
                 std::uint64_t& spent) {
  auto scan = ModelScan::make(translated, way);
  if (!scan) return {};
  struct Spend {
    const ModelScan& scan;
    std::uint64_t& spent;
    ~Spend() { spent += scan.effort(); }
  } spend{*scan, spent};
  const std::uint64_t most_memory = dfa_share(std::end(kEngineMemory)[-1]);
  std::uint64_t memory = 0;
  Kept kept = Kept::Strict;
  for (const ProbeText& probe : texts) {
    const std::string_view text = probe.text;
    const std::size_t from = std::min(probe.measure_from, text.size());
    const std::string_view fresh = text.substr(from);
    const double building = probe.kind == ProbeText::Kind::Field ? kWarmFieldUnitsPerByte : kWarmOwnUnitsPerByte;
    const double measuring =
        probe.kind == ProbeText::Kind::Field ? kFieldOnceUnitsPerByte : mixture_bound(probe, fresh);
    const auto building_allowed = static_cast<std::uint64_t>(building * static_cast<double>(from));
    const auto measuring_allowed = static_cast<std::uint64_t>(measuring * static_cast<double>(fresh.size()));
    // The judge's own work is bounded too: a way it cannot finish walking
    // within what is left of it is not taken.
    const std::uint64_t left = kJudgeEffort - std::min(kJudgeEffort, spent);
    const ModelScan::Walked w = scan->walk(text, from, building_allowed, measuring_allowed, left,
                                           probe.kind == ProbeText::Kind::Field);
    if (w.stopped || w.building > building_allowed || w.measuring > measuring_allowed) return {};
    if (probe.kind == ProbeText::Kind::Field && !ordinary(w, fresh.size())) return {};
    // Each place where the form searched for first matches and the rule
    // does not costs a scan two more searches: a form that matches at most
    // places of text made of the rule's characters is no filter there (the
    // relaxed form of `sk-[A-Za-z0-9_-]{20,64}`, its lead any character,
    // over base64 or hex), and is taken only when no other way keeps to
    // the bounds.
    if (way.candidates && probe.kind == ProbeText::Kind::Mixture &&
        static_cast<double>(w.misses) > kMixtureMissesPerByte * static_cast<double>(text.size())) {
      kept = Kept::Lenient;
    }
    if (probe.kind == ProbeText::Kind::Match && !ordinary(w, fresh.size())) kept = Kept::Lenient;
    // The states of mixtures are not kept for answers: a scan that meets
    // as many fresh states as they do leaves the shared engine.
    if (probe.kind != ProbeText::Kind::Mixture && probe.kind != ProbeText::Kind::Pair) memory = scan->memory();
    if (memory > most_memory) return {};
  }
  if (translated.steps_newline && scan->widest_forward_state() > kGroupSearchThreads) return {};
  for (std::size_t b = 0; b < std::size(kEngineMemory); ++b) {
    if (memory <= dfa_share(kEngineMemory[b])) return {kept, b};
  }
  return {};
}

std::string newline_after(std::string text, bool steps_newline) {
  if (steps_newline) text += '\n';
  return text;
}

}  // namespace

std::vector<ProbeText> probe_texts(const Translation& translated) {
  // The same for every rule: drawn once.
  static const std::vector<ProbeText> kField = [] {
    std::vector<ProbeText> field;
    std::uint32_t seed = 1;
    for (FieldKind kind : kFieldKinds) {
      std::string text = field_text(kind, seed++, kFieldBuildBytes);
      const std::size_t from = text.size();
      text += field_text(kind, seed++, kFieldBytes);
      field.push_back({ProbeText::Kind::Field, std::move(text), from});
    }
    return field;
  }();
  std::vector<ProbeText> texts = kField;
  const bool nl = translated.steps_newline;
  std::vector<std::string> units;
  std::string all;
  for (char32_t c : translated.samples) {
    std::string one;
    text::append_utf8(one, c);
    all += one;
    units.push_back(std::move(one));
  }
  if (units.empty()) units.emplace_back("a");
  const std::size_t sample_units = units.size();
  if (translated.samples.size() > 1) units.push_back(std::move(all));
  if (!translated.sequence.empty()) units.push_back(translated.sequence);
  const std::size_t longest = translated.longest_match.value_or(kOpenLongest);
  const std::size_t most = std::clamp(2 * longest + 1024, kOwnLeastBytes, kOwnMostBytes);
  for (const std::string& unit : units) {
    std::string run;
    while (run.size() < most) run += unit;
    run = newline_after(std::move(run), nl);
    const std::size_t end = run.size();
    texts.push_back({ProbeText::Kind::Own, std::move(run), end});
  }
  std::minstd_rand draw(kSeed);
  // Matches of runs (the longest first), then fresh ones of mixtures.
  std::string matches;
  for (bool mixed : {false, true}) {
    if (mixed) matches += ' ';
    const std::size_t from = matches.size();
    for (int i = 0; i < kMatchDraws; ++i) {
      if (i > 0) matches += ' ';
      matches += draw_match(translated.tree, draw,
                            {.longest = !mixed && i == 0, .mixed = mixed, .most_count = kMatchCount,
                             .most_bytes = kMatchBytes});
    }
    if (mixed) texts.push_back({ProbeText::Kind::Match, newline_after(std::move(matches), nl), from});
  }
  if (translated.samples.size() > 1) {
    auto mixture = [&](std::size_t first, std::size_t count, std::size_t size) {
      std::string out;
      while (out.size() < size) out += units[first + draw() % count];
      return out;
    };
    auto twice = [&](ProbeText::Kind kind, std::size_t first, std::size_t count, std::size_t building,
                     std::size_t size) {
      std::string text = mixture(first, count, building);
      const std::size_t from = text.size();
      text += mixture(first, count, size);
      texts.push_back({kind, newline_after(std::move(text), nl), from});
    };
    twice(ProbeText::Kind::Mixture, 0, sample_units, most, most);
    for (std::size_t first = 0; first + 1 < sample_units && first < kMostPairs; ++first) {
      twice(ProbeText::Kind::Pair, first, 2, kPairBuildBytes, kPairBytes);
    }
  }
  return texts;
}

std::optional<Judgement> judge(const Translation& translated, const std::vector<ProbeText>& texts) {
  std::vector<Judgement> ways = {Judgement{}};
  // A form searched for first has a longest match, so that its search
  // reads a bounded window.
  auto add = [&](Judgement::Way way, std::optional<Tree> form) {
    if (form && longest_bytes(*form)) ways.push_back({way, std::move(form), 0});
  };
  const std::optional<Tree> loose = relaxed(translated.tree);
  add(Judgement::Way::Relaxed, loose);
  add(Judgement::Way::Cut, cut_before_repeat(translated.tree));
  if (loose) add(Judgement::Way::RelaxedCut, cut_before_repeat(*loose));
  // The first way that keeps to every bound; else the first that keeps to
  // them with fresh matches held to a mixture's bound.
  std::optional<Judgement> lenient;
  std::uint64_t spent = 0;
  for (Judgement& way : ways) {
    const WayKept kept = walk_all(translated, way, texts, spent);
    if (kept.kept == Kept::Not) continue;
    way.budget = kept.budget;
    if (kept.kept == Kept::Strict) return std::move(way);
    if (!lenient) lenient = std::move(way);
  }
  return lenient;
}

}  // namespace guardrails::detector
