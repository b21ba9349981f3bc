#pragma once
// What capture keeps of a relayed exchange holds no credential, and nothing
// else is lost: redaction reads the shape of what it walks (which value a
// name governs, which element is a name/value pair, where a URL starts in a
// text), never substrings of every name and string. One pass is final:
// redacting what redaction wrote changes nothing.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace capture::relay {

// What a credential's value becomes before capture keeps it.
inline constexpr std::string_view kRedacted = "[redacted]";

// Headers, query parameters and members compare names by their words
// ("api_key", "api-key", "apiKey" and "APIKEY" are one name): the provider
// key names of every dialect (key, apikey, sig, signature and the like), a
// name ending in "authorization" or "token", a last word "key" after
// another word (not an idempotency or cache key), and a word holding
// "secret", "password", "passwd", "passphrase", "credential", "bearer",
// "session" or "cookie", or the word "pwd".

// True for headers that carry a credential; names compare trimmed.
bool credential_header(std::string_view name);

// True for query parameters that carry a credential: a listed name,
// compared form-decoded, trimmed and without a trailing "[...]".
bool credential_parameter(std::string_view name);

// `target` (a URL, a path with a query, or a bare query) with its user
// information and the value of every credential parameter of its query and
// of its fragment (pairs split on "&" and ";"; a ";" piece without "=" after
// such a value is part of it) replaced by `kRedacted`; none when nothing was
// replaced. Linear in the length of `target`.
std::optional<std::string> redact_target(std::string_view target, bool bare_query);

// A text as a string value or a header value reads: every URL in it,
// wherever it starts ("scheme://", or a path, a query or a special scheme's
// URL at the text's start), loses what `redact_target` removes; a `form`
// (a query member's value, a form body) first loses its credential fields.
// Text that is no URL is never read as parameters. None when unchanged.
std::optional<std::string> redact_text(std::string_view text, bool form);

// Replaces, anywhere in a JSON value, every credential it holds:
// - a string or number under a credential name (a member's name, or the
//   name of a name/value element: an object of exactly a "name", "key" or
//   "header" member and a "value" member in any case, or a [name, value...]
//   array in a list); an array under such a name has its scalars replaced,
//   an object its members unless it says what it is (a "type", a schema's
//   keywords: a schema, a tool, a block), which is read by its members' own
//   names;
// - in every other string, what `redact_text` removes ("query" as a form).
// A thinking block's "signature" and a logprob's "token" are the provider's
// own text, not credentials.
// True when anything changed.
bool redact_json(boost::json::value& root);

// The relayed body by the same rules, edited in place so that everything
// not redacted keeps its bytes (white space, escapes, wide integers): a
// strict JSON body by `redact_json`; any other text for its JSON-looking
// members by name, as a form when it reads as one, and for URLs anywhere.
// `Relay::decode` applies it to the body it stores; a body kept apart from
// the record must pass through here first.
void redact_body(std::string& body);

}  // namespace capture::relay
