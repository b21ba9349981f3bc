#pragma once
// The verdict on a translated rule, from counted work alone: its searches
// are walked on the cost model (automaton.h) over fixed probe texts, so that
// a rule gets the same verdict on every build, on any machine, under any
// load. Nothing here is timed.
//
// The probe texts: ordinary text of five kinds (field_text.h: a manual's
// prose, HTML, Markdown, JSON, code), text made of the rule's own characters
// (a run of each, all of them in turn, random mixtures of all of them and of
// each two neighbours), and text shaped like its matches. Most are two draws
// in one: the first builds the states text of that kind meets (they stay in
// the engine's cache), the second, read on from the first, measures what
// fresh text of the kind costs with them built (a counted repeat's states
// for the first thousand characters of a run are met once, not at each
// draw).
//
// A rule is scanned one of four ways, the first that keeps within the
// bounds below (and, failing that, the first that keeps within them with
// fresh matches held to a mixture's bound, a match of such a rule being a
// mixture itself, as `(?:a|b)*a(?:a|b){20}c`'s are, or through a form that
// is no filter on mixtures, as below):
// - in one pass: each search finds where its match ends and then, read
//   backward, where it starts;
// - through the rule with the characters and assertions its branches start
//   with relaxed (tree.h `relaxed`): a search for that form finds the first
//   place the rule may match at, and the rule is searched anchored there
//   (where a word boundary before a counted gap makes the rule's own search
//   build a state per byte of prose, the relaxed form builds none);
// - through the rule cut before its first long repeat (tree.h
//   `cut_before_repeat`): the same, where reading a match backward through a
//   repeat of a thousand walks a thousand threads at every byte of it (the
//   cut form's backward read stops before the repeat, and the anchored
//   search reads it forward, one thread a byte);
// - through the relaxed form cut so.
// A form searched for first has a longest match; the rule itself need not.
//
// The bounds, in the model's units (Work::cost, some 10 to 40 ns of the
// engine each):
// - fresh ordinary text of every kind costs at most `kFieldUnitsPerByte` a
//   byte, or builds fewer than `kFieldNewStatesPerByte` new states a byte
//   and costs at most `kFieldOnceUnitsPerByte` (states met once, a few of
//   which the first draw missed); building its states costs at most 64 a
//   byte;
// - fresh random mixtures of the rule's characters, and fresh matches drawn
//   of such mixtures, cost at most `kMixtureUnitsPerByte` a byte (and a
//   mixture of two neighbours `kMixtureUnitsPerCharacter` a character);
//   building costs at most 4,096 a byte. On these texts a search may read
//   the same bytes again and again (`a[^!]*!|a` over a run of "a"), which a
//   scan's allowance bounds: the bytes read are not counted there;
// - a way searched through a form found first: on random mixtures of the
//   rule's characters, that form matches where the rule does not at most
//   once in `1 / kMixtureMissesPerByte` bytes (each such place costs a scan
//   two more searches, and such text is what a token rule's matches, and
//   base64 or hex, are made of);
// - the states of every text but the mixtures fit the engine's memory
//   budget (the least of `kEngineMemory` that holds them);
// - a rule with a string-end "$" holds at most `kGroupSearchThreads` threads
//   in one state: the search for its groups, which tells whether the "$"
//   stepped over a final newline, walks them all at each byte;
// - the judge's own walks, all ways together, take a bounded effort.
// A rule near a bound is decided by the counts alone: the same way on every
// build.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guardrails/detector/translate.h"

namespace guardrails::detector {

inline constexpr double kFieldUnitsPerByte = 4;
inline constexpr double kFieldOnceUnitsPerByte = 32;
inline constexpr double kFieldNewStatesPerByte = 1.0 / 64;
inline constexpr double kMixtureUnitsPerByte = 200;
inline constexpr double kMixtureUnitsPerCharacter = 300;
inline constexpr double kMixtureMissesPerByte = 1.0 / 64;
inline constexpr std::size_t kGroupSearchThreads = 64;

// The engine memory budgets, in order (see compile.cpp).
inline constexpr std::int64_t kEngineMemory[] = {std::int64_t{16} << 20, std::int64_t{64} << 20};

struct ProbeText {
  enum class Kind { Field, Own, Match, Mixture, Pair };
  Kind kind = Kind::Field;
  std::string text;
  // Where the draw measured begins: the text before it builds the states
  // such text meets. The text's end when it only builds them.
  std::size_t measure_from = 0;
};

// The probe texts of a rule, in the order they are walked.
std::vector<ProbeText> probe_texts(const Translation& translated);

struct Judgement {
  enum class Way { OnePass, Relaxed, Cut, RelaxedCut };
  Way way = Way::OnePass;
  // The form searched for first, for the ways that search for one.
  std::optional<Tree> candidates;
  std::size_t budget = 0;  // index into kEngineMemory
};

// How the rule is scanned, or none when no way keeps within the bounds.
std::optional<Judgement> judge(const Translation& translated, const std::vector<ProbeText>& texts);

}  // namespace guardrails::detector
