#pragma once
// A model of the engine's lazily built DFA, on which a rule's cost is
// counted instead of timed, so that a rule gets the same verdict on every
// build, on any machine, under any load.
//
// The engine compiles a rule into a program (a counted repeat written out
// copy by copy, as the engine writes it) and searches text with a DFA whose
// states are the program's threads alive at a place, in their order of
// preference, built the first time a search meets them and kept in a cache.
// A search pays for each state and each transition once, in proportion to
// the threads it holds; after that a byte costs a table look-up. The model
// is that DFA over characters: the same program, the same threads in the
// same order, the same states, counted as it builds them. A transition on a
// character of n UTF-8 bytes counts n times (the engine walks its bytes),
// and a state's memory is counted as the engine keeps it. A rule whose
// searches keep building states on ordinary text (a word boundary before a
// counted gap: the positions of the boundaries of the last thirty
// characters are part of the state) is told from one whose states are
// built once (a counted repeat of a thousand characters: a state per count)
// by what walking fresh text of a kind costs after text of that kind was
// walked once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guardrails/detector/translate.h"

namespace guardrails::detector {

// What walks cost the model: counted, never timed.
struct Work {
  std::uint64_t steps = 0;        // instructions visited building new transitions and states
  std::uint64_t transitions = 0;  // transitions built
  std::uint64_t states = 0;       // states built
  std::uint64_t state_bytes = 0;  // the engine's memory for those states
  std::uint64_t searches = 0;     // searches started
  std::uint64_t bytes = 0;        // bytes read by searches

  // What building costs, in instruction visits: each new transition or
  // state also costs its look-up and its allocation, about what visiting
  // a few instructions does, each search its setting up, and a byte read
  // through states already built a sixteenth of a visit.
  std::uint64_t cost() const { return steps + 8 * transitions + 8 * states + 16 * searches + bytes / 16; }
  // What walking took the model itself: a byte read through states built
  // costs it a look-up, about a visit.
  std::uint64_t effort() const { return steps + 4 * transitions + 4 * states + 16 * searches + bytes; }
};

// Where a search stops early, as if it had found nothing: once its work
// costs more than `cost` (the bytes it reads counted or not), or has taken
// more than `effort`.
struct Halt {
  std::uint64_t cost = UINT64_MAX;
  std::uint64_t effort = UINT64_MAX;
  bool reads = true;
  bool passed(const Work& work) const {
    return work.cost() - (reads ? 0 : work.bytes / 16) > cost || work.effort() > effort;
  }
};

class Automaton {
 public:
  // Forward: the program as written, searched leftmost-first (the pass that
  // finds where a match ends). Backward: read from its end, searched for
  // the longest match from a place backward (the pass that finds where a
  // match starts).
  enum class Direction { Forward, Backward };

  // The program of `tree`; none when it would hold more than
  // `max_instructions`.
  static std::unique_ptr<Automaton> build(const Tree& tree, Direction direction, std::size_t max_instructions);

  // Forward: where the preferred match of the first start at `from` or
  // later that has one ends (only at `from` when `anchored`), reading no
  // further than `stop`; none when there is none, or when `halt` is passed.
  std::optional<std::size_t> search(std::string_view text, std::size_t from, std::size_t stop, bool anchored,
                                    Work& work, const Halt& halt = {});
  // Backward: the first place at `least` or later from which a match ends
  // at `end`; none when there is none.
  std::optional<std::size_t> search_back(std::string_view text, std::size_t end, std::size_t least, Work& work,
                                         const Halt& halt = {});

  // A forward search from one place, read on a piece at a time (where a
  // search of the engine that grows its window would read): where it
  // stands. `state` is none before the first piece.
  struct Walk {
    std::size_t from = 0;
    bool anchored = true;
    std::size_t pos = 0;
    int state = -1;
    // No thread is left: the search ends here, whatever follows.
    bool decided = false;
  };
  // Reads `walk` on to `stop` (or to where it is decided): false when
  // `halt` was passed on the way, or the model's cache was started afresh
  // (the text builds more states than it keeps). The same walk read on in
  // pieces counts what one search of the whole would.
  bool walk_on(std::string_view text, Walk& walk, std::size_t stop, Work& work, const Halt& halt);

  // Calls `reached` once, when a forward search first reads at or past `at`.
  void mark(std::size_t at, std::function<void()> reached);

  // The most threads one state held so far.
  std::size_t widest_state() const { return widest_; }

  ~Automaton();
  Automaton(const Automaton&) = delete;
  Automaton& operator=(const Automaton&) = delete;

 private:
  friend class ProgramWriter;
  struct Inst {
    enum class Op : std::uint8_t { Set, Split, Assert, Match, Nop };
    Op op = Op::Nop;
    int out = -1;
    int out1 = -1;
    int arg = 0;  // Set: the set's index; Assert: the assertion
  };
  struct StateKeyHash {
    std::size_t operator()(const std::vector<int>& key) const;
  };
  Automaton();

  int class_of(char32_t c) const;
  std::uint8_t side_of_class(int cls) const { return class_side_[static_cast<std::size_t>(cls)]; }
  // The state of the threads `from` at a place with characters of the
  // given kinds on either side, plus a new start when `starts` (an
  // unanchored search with no match yet).
  int closure(const std::vector<int>& from, std::uint8_t left, std::uint8_t right, bool starts, Work& work);
  int start_state(std::uint8_t left, std::uint8_t right, bool starts, Work& work);
  // The state after taking a character of class `cls`, the character
  // beyond it of the kind `beyond`; -1 when the model's cache was started
  // afresh.
  int step(int state, int cls, std::uint8_t beyond, Work& work, std::size_t weight);
  void forget();

  Direction direction_ = Direction::Forward;
  std::vector<Inst> program_;
  int start_ = 0;
  std::vector<std::vector<bool>> set_classes_;  // per set of the tree: which classes it holds
  std::vector<char32_t> class_starts_;
  std::vector<int> class_of_bound_;
  std::vector<std::uint8_t> class_side_;
  std::vector<int> ascii_class_;
  std::size_t state_bytes_base_ = 0;

  struct State {
    const std::vector<int>* key;  // in `state_ids_`: flags, then the threads
    bool matches = false;
    bool starts = false;
    // The state after each class of character and kind beyond it; -1 not
    // yet built.
    std::vector<int> next;
    std::size_t size() const { return key->size() - 1; }
    const int* threads() const { return key->data() + 1; }
  };
  std::vector<State> states_;
  std::unordered_map<std::vector<int>, int, StateKeyHash> state_ids_;
  std::size_t transitions_ = 0;  // slots allocated in all states' `next`
  bool beyond_matters_ = false;  // the program holds assertions
  std::unordered_map<std::uint32_t, int> start_states_;
  std::size_t widest_ = 0;
  std::optional<std::size_t> mark_;
  std::function<void()> reached_;
  // Scratch for closures.
  std::vector<std::uint32_t> seen_;
  std::uint32_t generation_ = 0;
  std::vector<int> stack_;
  std::vector<int> list_;
  std::vector<int> from_;
  std::vector<int> key_;
};

}  // namespace guardrails::detector
