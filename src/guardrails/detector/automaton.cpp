/*
 * Compiles a pattern tree into a small instruction program and runs it over UTF-8 text as a lazily
 * built state machine, counting the cost in Work. build() cuts the characters into classes, has
 * ProgramWriter emit the program and ends it with Match. A search takes a state from start_state()
 * and follows cached transitions; step() fills in a missing one by moving the threads over a
 * character and letting closure() find or add the resulting state. States, their ids and the start
 * states are shared between searches and dropped together by forget(), after which old state
 * numbers mean nothing.
 */
#include "guardrails/detector/automaton.h"

#include <algorithm>

#include "text/unicode.h"

namespace guardrails::detector {

namespace {

// What stands on one side of a place in the text, as assertions read it.
constexpr std::uint8_t kEdge = 0;
constexpr std::uint8_t kNewline = 1;
constexpr std::uint8_t kWord = 2;
constexpr std::uint8_t kOther = 3;

bool holds(Assertion a, std::uint8_t left, std::uint8_t right) {
  switch (a) {
    case Assertion::WordBoundary: return (left == kWord) != (right == kWord);
    case Assertion::NotWordBoundary: return (left == kWord) == (right == kWord);
    case Assertion::TextStart: return left == kEdge;
    case Assertion::TextEnd: return right == kEdge;
    case Assertion::LineStart: return left == kEdge || left == kNewline;
    case Assertion::LineEnd: return right == kEdge || right == kNewline;
  }
  return false;
}

bool ascii_word(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// More states than this and the model starts its cache afresh, as the
// engine does when its memory is spent; what was counted stays counted.
constexpr std::size_t kMostStates = 100'000;
constexpr std::size_t kMostTransitions = 4'000'000;

// The engine's own memory per state beyond its threads and transitions.
constexpr std::size_t kStateOverhead = 64;

}  // namespace

// Writes the program of a tree as the engine does: a counted repeat as its
// least count of copies and then the optional ones nested (x{2,5} as
// xx(x(x(x)?)?)?), x{n,} as n-1 copies and x+, each sequence reversed when
// the program reads backward. Holes (exits not yet joined) are kept as a
// list threaded through the exits themselves.
class ProgramWriter {
 public:
  using Op = Automaton::Inst::Op;
  // A piece of program with its entry and its open exits. A hole is named by one number: the
  // second exit of instruction 5 is (5 << 1) | 1 = 11, its first exit 10. Until patched, the
  // hole's own field stores the number of the next hole, with -1 at the end.
  struct Frag {
    int begin = -1;
    int head = -1;  // first hole: (instruction << 1) | second exit
    int tail = -1;
  };

  ProgramWriter(const Tree& tree, bool backward, std::size_t most, std::vector<Automaton::Inst>& program,
                std::vector<int>& set_of_node)
      : tree_(tree), backward_(backward), most_(most), program_(program), set_of_node_(set_of_node) {}

  bool too_large() const { return too_large_; }

  Frag node(int id) {
    if (too_large_) return nop();
    if (id < 0) return nop();
    const Node& n = tree_.nodes[static_cast<std::size_t>(id)];
    switch (n.kind) {
      case Node::Kind::Empty: return nop();
      case Node::Kind::Set: return single(Op::Set, set_of_node_[static_cast<std::size_t>(id)]);
      case Node::Kind::Assert: return single(Op::Assert, static_cast<int>(n.assertion));
      case Node::Kind::Sequence: {
        Frag out = nop();
        for (int child : n.children) out = cat(out, node(child));
        return out;
      }
      case Node::Kind::Choice: {
        // Built from the last alternative to the first, so a|b|c becomes Split(a, Split(b, c)) and
        // the first exit of a Split leads to the earlier, preferred branch. The node must have at
        // least one child.
        Frag out = node(n.children.back());
        for (std::size_t i = n.children.size() - 1; i-- > 0;) out = alternate(node(n.children[i]), out);
        return out;
      }
      case Node::Kind::Repeat: return repeat(n);
    }
    return nop();
  }

  void patch(const Frag& f, int target) {
    for (int ref = f.head; ref != -1;) {
      int& field = exit(ref);
      // Read before the field is overwritten, since the exit doubles as the link to the next hole.
      const int next = field;
      field = target;
      ref = next;
    }
  }

 private:
  int& exit(int ref) {
    Automaton::Inst& inst = program_[static_cast<std::size_t>(ref >> 1)];
    return (ref & 1) != 0 ? inst.out1 : inst.out;
  }

  int emit(Op op, int arg) {
    // Notes the overflow but still appends, so the caller gets a valid index to work with; build()
    // discards the program afterwards.
    if (program_.size() >= most_) too_large_ = true;
    program_.push_back({op, -1, -1, arg});
    return static_cast<int>(program_.size()) - 1;
  }

  Frag single(Op op, int arg) {
    const int at = emit(op, arg);
    return {at, at << 1, at << 1};
  }
  // Even an empty piece needs an entry and a hole for cat() to join, and a no-op instruction
  // provides both.
  Frag nop() { return single(Op::Nop, 0); }

  static Frag holes_of(const Frag& a, const Frag& b, ProgramWriter& w) {
    if (a.head == -1) return {-1, b.head, b.tail};
    if (b.head == -1) return {-1, a.head, a.tail};
    w.exit(a.tail) = b.head;
    return {-1, a.head, b.tail};
  }

  Frag cat(Frag a, Frag b) {
    // This swap is what reverses the program: for `ab` read backward, the exit of b leads to a.
    if (backward_) std::swap(a, b);
    patch(a, b.begin);
    return {a.begin, b.head, b.tail};
  }

  Frag alternate(const Frag& a, const Frag& b) {
    const int at = emit(Op::Split, 0);
    program_[static_cast<std::size_t>(at)].out = a.begin;
    program_[static_cast<std::size_t>(at)].out1 = b.begin;
    Frag out = holes_of(a, b, *this);
    out.begin = at;
    return out;
  }

  // x? (or x?? when lazy): a choice between x and nothing.
  Frag optional(const Frag& x, bool greedy) {
    const int at = emit(Op::Split, 0);
    Automaton::Inst& split = program_[static_cast<std::size_t>(at)];
    // The exit left open is the one that skips x: the second, less preferred one when greedy, the
    // first when lazy.
    const int hole = (at << 1) | (greedy ? 1 : 0);
    (greedy ? split.out : split.out1) = x.begin;
    (greedy ? split.out1 : split.out) = -1;
    Frag skip{at, hole, hole};
    Frag out = holes_of(x, skip, *this);
    out.begin = at;
    return out;
  }

  // x* (or x+ when `once`): a loop back through a choice.
  Frag loop(const Frag& x, bool greedy, bool once) {
    const int at = emit(Op::Split, 0);
    Automaton::Inst& split = program_[static_cast<std::size_t>(at)];
    const int hole = (at << 1) | (greedy ? 1 : 0);
    (greedy ? split.out : split.out1) = x.begin;
    (greedy ? split.out1 : split.out) = -1;
    patch(x, at);
    // x+ enters at x, which so runs once before the choice; x* enters at the choice and may skip
    // x. Either way the only open exit is the one leaving the loop.
    return {once ? x.begin : at, hole, hole};
  }

  // Each copy calls node() again, because its exits are patched to its own successor. x{3,} gives
  // two plain copies and x+; x{2,5} gives two copies and a tail that starts as x? and is wrapped
  // twice more (i = 3 and 4). The loops also stop on too_large_, so a huge count is not run to its
  // end.
  Frag repeat(const Node& n) {
    const int child = n.children.front();
    if (n.most == 0) return nop();
    if (n.most == Node::kNoMost) {
      if (n.least == 0) return loop(node(child), n.greedy, false);
      Frag out = nop();
      for (std::uint32_t i = 0; i + 1 < n.least && !too_large_; ++i) out = cat(out, node(child));
      return cat(out, loop(node(child), n.greedy, true));
    }
    Frag out = nop();
    for (std::uint32_t i = 0; i < n.least && !too_large_; ++i) out = cat(out, node(child));
    if (n.most > n.least) {
      Frag tail = optional(node(child), n.greedy);
      for (std::uint32_t i = n.least + 1; i < n.most && !too_large_; ++i) {
        tail = optional(cat(node(child), tail), n.greedy);
      }
      out = cat(out, tail);
    }
    return out;
  }

  const Tree& tree_;
  bool backward_;
  std::size_t most_;
  std::vector<Automaton::Inst>& program_;
  std::vector<int>& set_of_node_;
  bool too_large_ = false;
};

Automaton::Automaton() = default;
Automaton::~Automaton() = default;

std::size_t Automaton::StateKeyHash::operator()(const std::vector<int>& key) const {
  std::uint64_t h = 1469598103934665603ull;
  for (int v : key) {
    h ^= static_cast<std::uint32_t>(v);
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::unique_ptr<Automaton> Automaton::build(const Tree& tree, Direction direction, std::size_t max_instructions) {
  std::unique_ptr<Automaton> a(new Automaton());
  a->direction_ = direction;
  // The sets, and the classes of characters no set tells apart.
  std::vector<int> set_of_node(tree.nodes.size(), -1);
  std::vector<const Ranges*> sets;
  // Places where set membership or side may change: the start of a range and the character after
  // its end, so a set a-f adds 'a' and 'g'. The 0 gives any character a bound at or below it,
  // which the `- 1` in the class lookups relies on.
  std::vector<char32_t> bounds = {0, '\n', '\n' + 1, '0', '9' + 1, 'A', 'Z' + 1, '_', '_' + 1, 'a', 'z' + 1};
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    if (tree.nodes[i].kind != Node::Kind::Set) continue;
    set_of_node[i] = static_cast<int>(sets.size());
    sets.push_back(&tree.nodes[i].set);
    for (auto [lo, hi] : tree.nodes[i].set) {
      bounds.push_back(lo);
      if (hi < 0x10FFFF) bounds.push_back(hi + 1);
    }
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // Characters no set and no assertion of the program tells apart share a
  // class, as bytes do in the engine's own map of byte classes.
  bool word_sides = false;
  bool line_sides = false;
  for (const Node& n : tree.nodes) {
    if (n.kind != Node::Kind::Assert) continue;
    word_sides |= n.assertion == Assertion::WordBoundary || n.assertion == Assertion::NotWordBoundary;
    line_sides |= n.assertion == Assertion::LineStart || n.assertion == Assertion::LineEnd;
  }
  std::unordered_map<std::vector<bool>, int> class_ids;
  std::vector<int> class_of_bound;
  std::size_t ascii_classes = 0;
  for (char32_t start : bounds) {
    const std::uint8_t side = start == '\n' ? kNewline : ascii_word(start) ? kWord : kOther;
    std::vector<bool> signature;
    signature.reserve(sets.size() + 2);
    for (const Ranges* set : sets) {
      // Finds the last range that begins at or before `start` and checks that it reaches that far,
      // which needs the ranges sorted and disjoint. Testing the bound alone is enough, as
      // membership cannot change before the next bound.
      auto it = std::upper_bound(set->begin(), set->end(), start,
                                 [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
      signature.push_back(it != set->begin() && std::prev(it)->second >= start);
    }
    // Sides split classes only when an assertion asks for it. Otherwise a class may mix sides and
    // carries that of its first interval, a difference no assertion in the program can see.
    signature.push_back(word_sides && side == kWord);
    signature.push_back(line_sides && side == kNewline);
    auto [it, added] = class_ids.try_emplace(signature, static_cast<int>(class_ids.size()));
    if (added) {
      a->class_side_.push_back(side);
      for (std::size_t k = 0; k < sets.size(); ++k) {
        if (a->set_classes_.size() <= k) a->set_classes_.emplace_back();
        a->set_classes_[k].push_back(signature[k]);
      }
      if (start < 0x80) ++ascii_classes;
    }
    class_of_bound.push_back(it->second);
  }
  a->class_starts_ = bounds;
  a->class_of_bound_ = std::move(class_of_bound);
  a->ascii_class_.resize(0x80);
  for (char32_t c = 0; c < 0x80; ++c) {
    a->ascii_class_[c] = a->class_of_bound_[static_cast<std::size_t>(
        std::upper_bound(bounds.begin(), bounds.end(), c) - bounds.begin() - 1)];
  }
  const std::size_t classes = a->class_side_.size();
  // The engine keeps a transition per class of bytes; multi-byte
  // characters split the bytes past ASCII into a few more classes.
  const std::size_t byte_classes = std::min<std::size_t>(256, ascii_classes + 2 * (classes - ascii_classes) + 4);
  // With 3 ASCII classes and 2 others, byte_classes is 3 + 4 + 4 = 11, and a state is charged 64 +
  // 8 * 12 = 160 bytes before its threads.
  a->state_bytes_base_ = kStateOverhead + 8 * (byte_classes + 1);

  ProgramWriter writer(tree, direction == Direction::Backward, max_instructions, a->program_, set_of_node);
  ProgramWriter::Frag body = writer.node(tree.root);
  // The final Match is appended after this check, so it does not count towards max_instructions.
  if (writer.too_large()) return nullptr;
  a->program_.push_back({Inst::Op::Match, -1, -1, 0});
  writer.patch(body, static_cast<int>(a->program_.size()) - 1);
  a->start_ = body.begin;
  a->seen_.assign(a->program_.size(), 0);
  // With an assertion in the program, the next state also depends on what follows the character
  // read, so each class gets four slots in a transition table, one per side; otherwise one slot is
  // enough.
  for (const Inst& inst : a->program_) a->beyond_matters_ |= inst.op == Inst::Op::Assert;
  return a;
}

int Automaton::class_of(char32_t c) const {
  if (c < 0x80) return ascii_class_[c];
  return class_of_bound_[static_cast<std::size_t>(
      std::upper_bound(class_starts_.begin(), class_starts_.end(), c) - class_starts_.begin() - 1)];
}

// Follows the exits that consume nothing, from the given threads in order, until Set or Match, and
// returns the number of the state formed by what it reached. `left` and `right` are the sides of
// the current place, against which assertions are decided. `starts` adds a fresh thread at the
// program's start, tried last.
int Automaton::closure(const std::vector<int>& from, std::uint8_t left, std::uint8_t right, bool starts,
                       Work& work) {
  // A mark equal to the current generation means visited, which spares clearing seen_ on each
  // call. When the counter wraps to 0, old marks could match again, so they are wiped and counting
  // resumes at 1.
  if (++generation_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    generation_ = 1;
  }
  list_.clear();
  // Leftmost-first: threads after a match in order of preference are cut,
  // a new start (the least preferred) with them.
  const bool first_match = direction_ == Direction::Forward;
  bool matched = false;
  auto add = [&](int pc) {
    stack_.push_back(pc);
    while (!stack_.empty()) {
      const int id = stack_.back();
      stack_.pop_back();
      ++work.steps;
      // The visited check also ends loops around an empty body, as in (x?)*, where the same Split
      // is met again.
      if (id < 0 || seen_[static_cast<std::size_t>(id)] == generation_) continue;
      seen_[static_cast<std::size_t>(id)] = generation_;
      const Inst& inst = program_[static_cast<std::size_t>(id)];
      switch (inst.op) {
        case Inst::Op::Set: list_.push_back(id); break;
        case Inst::Op::Match:
          list_.push_back(id);
          matched = true;
          if (first_match) stack_.clear();
          break;
        case Inst::Op::Split:
          // The stack pops the latest push first, so the preferred exit goes on second.
          stack_.push_back(inst.out1);
          stack_.push_back(inst.out);
          break;
        case Inst::Op::Assert:
          if (holds(static_cast<Assertion>(inst.arg), left, right)) stack_.push_back(inst.out);
          break;
        case Inst::Op::Nop: stack_.push_back(inst.out); break;
      }
    }
  };
  for (int pc : from) {
    if (first_match && matched) break;
    add(pc);
  }
  if (starts && !(first_match && matched)) add(start_);
  // Backward, no thread is cut and preference plays no part, so sorting lets the same threads
  // found in another order share one state.
  if (!first_match) std::sort(list_.begin(), list_.end());
  const bool keeps_starting = starts && !matched;
  key_.clear();
  // The first number of a key holds the flags, 1 for a match and 2 while new starts go on, so the
  // same threads with other flags make a different state.
  key_.push_back((matched ? 1 : 0) | (keeps_starting ? 2 : 0));
  key_.insert(key_.end(), list_.begin(), list_.end());
  auto found = state_ids_.find(key_);
  if (found != state_ids_.end()) return found->second;
  auto [it, added] = state_ids_.emplace(key_, static_cast<int>(states_.size()));
  // The state points at the key inside the map instead of copying it, so the map entry must live
  // as long as the state.
  states_.push_back({&it->first, matched, keeps_starting, {}});
  ++work.states;
  work.state_bytes += state_bytes_base_ + 4 * list_.size();
  widest_ = std::max(widest_, list_.size());
  return it->second;
}

int Automaton::start_state(std::uint8_t left, std::uint8_t right, bool starts, Work& work) {
  // Sides run from 0 to 3 and fit in two bits: kWord on the left, kOther on the right and `starts`
  // give 16 + 6 + 1 = 23.
  const std::uint32_t key = (static_cast<std::uint32_t>(left) << 3) | (static_cast<std::uint32_t>(right) << 1) |
                            (starts ? 1 : 0);
  auto found = start_states_.find(key);
  if (found != start_states_.end()) return found->second;
  const int state = starts ? closure({}, left, right, true, work) : closure({start_}, left, right, false, work);
  start_states_.emplace(key, state);
  return state;
}

// Returns the state after a character of class `cls`, where `beyond` is the side of the next
// character in reading direction. A result of -1 means the caches were dropped and the caller's
// state number is void. `weight` is the character's length in bytes.
int Automaton::step(int state, int cls, std::uint8_t beyond, Work& work, std::size_t weight) {
  const std::size_t kinds = beyond_matters_ ? 4 : 1;
  const std::size_t slot = static_cast<std::size_t>(cls) * kinds + (beyond_matters_ ? beyond : 0);
  {
    State& s = states_[static_cast<std::size_t>(state)];
    if (s.next.empty()) {
      s.next.assign(class_side_.size() * kinds, -1);
      transitions_ += s.next.size();
    } else if (s.next[slot] >= 0) {
      return s.next[slot];
    }
  }
  from_.clear();
  const State& s = states_[static_cast<std::size_t>(state)];
  const int* threads = s.threads();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Inst& inst = program_[static_cast<std::size_t>(threads[i])];
    if (inst.op == Inst::Op::Set && set_classes_[static_cast<std::size_t>(inst.arg)][static_cast<std::size_t>(cls)]) {
      from_.push_back(inst.out);
    }
  }
  // Copied out because closure() may append to states_; the table is looked up afresh for the same
  // reason when the result is stored.
  const bool starts = s.starts;
  Work built;
  const std::uint8_t side = side_of_class(cls);
  // The character just read lies left of the new place when going forward and right of it when
  // going backward. A backward step adds no new starts.
  const int next = direction_ == Direction::Forward ? closure(from_, side, beyond, starts, built)
                                                    : closure(from_, beyond, side, false, built);
  built.transitions = 1;
  // The engine walks a character's bytes one by one, each step a
  // transition of its own.
  const auto w = static_cast<std::uint64_t>(weight);
  // A three-byte character adds three times what was built, though closure() ran once. A
  // transition already in the table returns earlier and adds nothing here.
  work.steps += w * built.steps;
  work.transitions += w * built.transitions;
  work.states += w * built.states;
  work.state_bytes += w * built.state_bytes;
  if (states_.size() > kMostStates || transitions_ > kMostTransitions) {
    forget();
    return -1;
  }
  states_[static_cast<std::size_t>(state)].next[slot] = next;
  return next;
}

// The ids in state_ids_ and start_states_ index states_, and each state points into a key of
// state_ids_, so clearing only some of them would leave stale references.
void Automaton::forget() {
  states_.clear();
  state_ids_.clear();
  transitions_ = 0;
  start_states_.clear();
}

namespace {

// The start of the character that ends right before `at`.
std::size_t previous_start(std::string_view text, std::size_t at) {
  // Needs at > 0. Steps back over at most three continuation bytes, the most a UTF-8 character
  // has: for a three-byte character ending at 3, b goes 2, 1, 0.
  std::size_t b = at - 1;
  for (int back = 0; back < 3 && b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80; ++back) --b;
  return b;
}

}  // namespace

// Holds one mark at a time, a new one replacing the old. search() runs the callback once its
// position reaches or passes `at`; a mark not reached stays for a later search.
void Automaton::mark(std::size_t at, std::function<void()> reached) {
  mark_ = at;
  reached_ = std::move(reached);
}

namespace {

// The character at `at` (< text.size()): ASCII read directly.
text::Decoded char_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  return byte < 0x80 ? text::Decoded{byte, 1} : text::decode(text, at);
}

}  // namespace

// Reads forward and returns the end of the preferred match, or nothing. A later match overwrites
// `last`, since closure() has cut the threads less preferred than the earlier one: a+ on "baac"
// matches at 2 and 3 and gives 3. `from` must be the start of a character and `stop` at most
// text.size(), because past the last character the length is 0 and `pos` would not move.
std::optional<std::size_t> Automaton::search(std::string_view text, std::size_t from, std::size_t stop,
                                             bool anchored, Work& work, const Halt& halt) {
  ++work.searches;
  const std::size_t size = text.size();
  const std::uint8_t left = from > 0 ? side_of_class(class_of(char_at(text, previous_start(text, from)).code_point))
                                     : kEdge;
  std::size_t pos = from;
  text::Decoded here = pos < size ? char_at(text, pos) : text::Decoded{0, 0};
  int here_class = pos < size ? class_of(here.code_point) : 0;
  int state = start_state(left, pos < size ? side_of_class(here_class) : kEdge, !anchored, work);
  std::optional<std::size_t> last;
  if (states_[static_cast<std::size_t>(state)].matches) last = pos;
  auto reach = [&] {
    if (mark_ && pos >= *mark_) {
      // Cleared before the call, so a new mark set by the callback is not wiped afterwards.
      mark_.reset();
      auto reached = std::move(reached_);
      reached();
    }
  };
  const std::size_t mark_at = mark_.value_or(SIZE_MAX);
  const std::size_t kinds = beyond_matters_ ? 4 : 1;
  for (std::size_t steps = 0; pos < stop; ++steps) {
    if (pos >= mark_at) reach();
    // Looked at every few characters: what a search builds between two
    // looks is bounded, and the same on every walk.
    if (steps % 64 == 0 && halt.passed(work)) {
      // A halted search drops the match seen so far, which might not have been the final one.
      last.reset();
      break;
    }
    const State& s = states_[static_cast<std::size_t>(state)];
    if (s.size() == 0 && !s.starts) break;
    const std::size_t next_pos = pos + here.length;
    // Looks past `stop` up to the end of the text, so an assertion at `stop` sees the real
    // neighbour and not an edge.
    const text::Decoded beyond = next_pos < size ? char_at(text, next_pos) : text::Decoded{0, 0};
    const int beyond_class = next_pos < size ? class_of(beyond.code_point) : 0;
    const std::uint8_t beyond_side = next_pos < size ? side_of_class(beyond_class) : kEdge;
    const std::size_t slot = static_cast<std::size_t>(here_class) * kinds + (beyond_matters_ ? beyond_side : 0);
    const int known = s.next.empty() ? -1 : s.next[slot];
    state = known >= 0 ? known : step(state, here_class, beyond_side, work, here.length);
    if (state < 0) {
      // The model's cache was started afresh: the search goes on from here.
      state = start_state(side_of_class(here_class), beyond_side, !anchored && !last, work);
    }
    work.bytes += next_pos - pos;
    pos = next_pos;
    here = beyond;
    here_class = beyond_class;
    if (states_[static_cast<std::size_t>(state)].matches) last = pos;
  }
  // Catches a mark at the place where the loop ended, which the check at the top of the loop has
  // not seen.
  reach();
  return last;
}

// Advances a walk that keeps its place between calls, without recording matches. True means that
// `stop` was reached or that no thread is left, which sets `decided`; false means that the halt
// passed or the caches were dropped. In the latter case the state is -1 and the next call begins
// again at walk.from.
bool Automaton::walk_on(std::string_view text, Walk& walk, std::size_t stop, Work& work, const Halt& halt) {
  const std::size_t size = text.size();
  stop = std::min(stop, size);
  auto side_at = [&](std::size_t at) { return at < size ? side_of_class(class_of(char_at(text, at).code_point)) : kEdge; };
  if (walk.state < 0) {
    ++work.searches;
    walk.pos = walk.from;
    walk.decided = false;
    const std::uint8_t left = walk.from > 0 ? side_at(previous_start(text, walk.from)) : kEdge;
    walk.state = start_state(left, side_at(walk.from), !walk.anchored, work);
  }
  const std::size_t kinds = beyond_matters_ ? 4 : 1;
  for (std::size_t steps = 0; walk.pos < stop; ++steps) {
    if (steps % 64 == 0 && halt.passed(work)) return false;
    const State& s = states_[static_cast<std::size_t>(walk.state)];
    if (s.size() == 0 && !s.starts) {
      walk.decided = true;
      return true;
    }
    const text::Decoded here = char_at(text, walk.pos);
    const int here_class = class_of(here.code_point);
    const std::size_t next_pos = walk.pos + here.length;
    const std::uint8_t beyond_side = beyond_matters_ ? side_at(next_pos) : kEdge;
    const std::size_t slot = static_cast<std::size_t>(here_class) * kinds + (beyond_matters_ ? beyond_side : 0);
    const int known = s.next.empty() ? -1 : s.next[slot];
    walk.state = known >= 0 ? known : step(walk.state, here_class, beyond_side, work, here.length);
    if (walk.state < 0) return false;
    work.bytes += here.length;
    walk.pos = next_pos;
  }
  return !halt.passed(work);
}

// Reads backward from `end` towards `least` and returns the leftmost matching place, since each
// further match has a smaller `pos`: a+ on "baa" from 3 finds 2, then 1, and gives 1.
std::optional<std::size_t> Automaton::search_back(std::string_view text, std::size_t end, std::size_t least,
                                                  Work& work, const Halt& halt) {
  ++work.searches;
  const std::size_t size = text.size();
  auto side_before = [&](std::size_t at) -> std::uint8_t {
    return at > 0 ? side_of_class(class_of(text::decode(text, previous_start(text, at)).code_point)) : kEdge;
  };
  // Taken from the text itself, so an assertion at `end` sees the character that follows the span.
  const std::uint8_t right = end < size ? side_of_class(class_of(text::decode(text, end).code_point)) : kEdge;
  std::size_t pos = end;
  int state = start_state(side_before(pos), right, false, work);
  std::optional<std::size_t> first;
  if (states_[static_cast<std::size_t>(state)].matches) first = pos;
  while (pos > least) {
    if (states_[static_cast<std::size_t>(state)].size() == 0 || halt.passed(work)) break;
    const std::size_t b = previous_start(text, pos);
    const char32_t c = text::decode(text, b).code_point;
    state = step(state, class_of(c), side_before(b), work, pos - b);
    if (state < 0) break;
    work.bytes += pos - b;
    pos = b;
    if (states_[static_cast<std::size_t>(state)].matches) first = pos;
  }
  return first;
}

}  // namespace guardrails::detector
