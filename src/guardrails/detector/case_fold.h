#pragma once
// Case-insensitive matching as Python's `re` reads it: a character matches a
// cased literal when its lower case is the literal's lower case or one of
// the lower-case letters sharing that letter's upper case ("s" and the long
// s, "i" and the dotless i); a class is tested with the character's lower
// case. The model follows the interpreter's one-character case mappings
// (scripts/case_fold_table.py), so the sets written for the engine match
// what Python matches: every script, the Kelvin sign, the long s.

#include <utility>
#include <vector>

namespace guardrails::detector {

// A set of code points as sorted, disjoint, non-touching closed ranges.
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

Ranges normalized(Ranges ranges);

// Unicode folds every script; Ascii (the "a" flag) folds ASCII letters only.
enum class CaseMode { Unicode, Ascii };

// The characters a literal `c` matches when case is ignored.
Ranges fold_literal(char32_t c, CaseMode mode);

// The characters a class matches when case is ignored: `members` are its
// characters and ranges as written, `perl` the ASCII classes (\d \w \s) it
// holds, which fold as the ranges they stand for ("(?i)[\w]" as
// "(?i)[0-9A-Za-z_]", the Kelvin sign and the dotted capital I included).
Ranges fold_class(const Ranges& members, const Ranges& perl, CaseMode mode);

}  // namespace guardrails::detector
