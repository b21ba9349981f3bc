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

// Whether an object's "type" names a way to authenticate ("api_key",
// "bearer", "basic", "oauth2", "connection_string", "key_and_key_id" ...):
// such an object holds a credential in its value members ("key", "value",
// "token"), whatever else it holds.
bool authentication_scheme(std::string_view type);
// The value members of such an object.
bool credential_value_member(std::string_view name);

// A field a provider API defines for a credential whose name alone does
// not say so: a member of an object of the given "type" (an MCP tool's
// "headers", sent to its server to authenticate).
bool provider_credential_field(std::string_view owner_type, std::string_view member);

}  // namespace capture::relay
