#pragma once
// Translation of the control plane's rules, written in Python's `re` syntax,
// into the RE2 syntax the detectors compile, with the meaning Python gives
// them with \d \w \s \b ASCII as under its ASCII flag and everything else
// as in its Unicode mode (literals, classes, "." and case folding of every
// script). Every construct is parsed and written out again in a form the
// engine reads the same way ("{,n}", "$" before a final newline,
// "[[:alpha:]]" as a plain set, inline flags, case folding as explicit
// sets); what the engine cannot express the same way (look-around,
// backreferences, possessive repeats, Unicode-only escapes) is refused with
// the message the control plane expects, so it keeps its own evaluator.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "guardrails/detector/tree.h"

namespace guardrails::detector {

struct Translation {
  std::string text;  // RE2 syntax
  // The most bytes of UTF-8 one match can span (a final newline that a
  // string end steps over included); none when a repeat is unbounded.
  std::optional<std::size_t> longest_match;
  // The expression with each character, class and assertion written as
  // "that, or the end of the text": it matches from every place where a
  // match that runs past the text's end could start.
  std::string prefix;
  // Holds a string-end "$", written with a group that captures the final
  // newline it may step over.
  bool steps_newline = false;
  // When it does: the expression with that "$" written as nothing. Its
  // preferred match from a match's start tells where the expression's
  // preferred path ends, which a search for groups would otherwise find.
  std::string without_string_end;
  // A few of the characters the expression is made of (its literals, and
  // members of its classes, or characters outside a negated one): the
  // probe of a built rule makes its subjects of them.
  std::vector<char32_t> samples;
  // One character of each literal and class in the order written: text
  // shaped like a match.
  std::string sequence;
  Tree tree;
};

// The RE2 text for `expression`, or the refusal message.
common::Expected<Translation, std::string> translate(std::string_view expression);

}  // namespace guardrails::detector
