#pragma once
// How redaction reads a name and the bytes around it: names by their
// words, blanks as HTTP and forms count them.

#include <string>
#include <string_view>

namespace capture::relay {

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_alnum(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Space, tab, CR, LF, form feed and vertical tab.
bool blank(char c);
std::string_view trim_ascii(std::string_view s);

// The one rule for a credential name, whatever carries it (a header, a
// query or path parameter, a member of an object, a name/value element's
// name).
bool credential_name(std::string_view name);
// The name's words, lowered and joined ("X-Api-Key" is "xapikey").
std::string joined_name(std::string_view name);

}  // namespace capture::relay
