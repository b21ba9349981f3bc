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

// Which names a name is compared with. A member of an object is named by
// whoever wrote the object, so only a name that says what it holds is a
// credential's ("api_key", "password"; not "key" or "session_id"). A
// header, a URL or form parameter and the name of a name/value element are
// named by a protocol, whose own names ("key", "sig", "x-functions-key",
// "JSESSIONID") carry credentials too.
enum class Vocabulary { Member, Wire };

// The one rule for a credential name, whatever carries it, by its words in
// any case style ("api_key", "apiKey", "API-KEY" and "apikey" are one name).
bool credential_name(std::string_view name, Vocabulary vocabulary);
// The name's words, lowered and joined ("X-Api-Key" is "xapikey").
std::string joined_name(std::string_view name);

}  // namespace capture::relay
