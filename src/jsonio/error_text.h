#pragma once
// A reader's fault as a configuration's error gives it: its text, then the
// member it lies in, so that the error names what to mend.

#include <string>

#include "jsonio/reader.h"

namespace jsonio {

// `error.text()` followed by " in `member`" when the fault lies in a member
// the text does not name already (a missing top-level field names itself).
inline std::string text_in_member(const Error& error) {
  const std::string named = "`" + error.member + "`";
  if (error.member.empty() || error.message.find(named) != std::string::npos) return error.text();
  return error.text() + " in " + named;
}

}  // namespace jsonio
