#pragma once
// Translation of the control plane's Python-style expression syntax into the
// RE2 syntax the detectors compile. The Perl classes \d \w \s (and their
// negations) and \b \B get their ASCII meaning; everything else keeps RE2's
// Unicode meaning. Forms RE2 would read differently from the authored syntax
// are refused here with the message the control plane expects.

#include <string>
#include <string_view>

#include "common/expected.h"

namespace guardrails::detector {

// The RE2 text for `expression`, or the refusal message.
common::Expected<std::string, std::string> translate(std::string_view expression);

}  // namespace guardrails::detector
