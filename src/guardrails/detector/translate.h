#pragma once
// Translation of the control plane's rules, written in Python's `re` syntax,
// into the RE2 syntax the detectors compile, with the meaning Python gives
// them under its ASCII flag (\d \w \s \b and case folding are ASCII;
// literals, classes and "." are Unicode code points). Every construct is
// parsed and written out again in a form the engine reads the same way
// ("{,n}", "$" before a final newline, "[[:alpha:]]" as a plain set, inline
// flags); what the engine cannot express the same way (look-around,
// backreferences, possessive repeats, Unicode-only escapes) is refused with
// the message the control plane expects, so it keeps its own evaluator.

#include <string>
#include <string_view>

#include "common/expected.h"

namespace guardrails::detector {

// The RE2 text for `expression`, or the refusal message.
common::Expected<std::string, std::string> translate(std::string_view expression);

}  // namespace guardrails::detector
