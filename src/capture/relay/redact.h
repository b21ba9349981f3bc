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

class Secrets;

// What a credential's value becomes before capture keeps it.
inline constexpr std::string_view kRedacted = "[redacted]";

// Names are compared by their words, in any case style, with one
// vocabulary (names.h): members by the names that say what they hold,
// headers and parameters by the protocols' names as well.

// True for headers that carry a credential; names compare trimmed.
bool credential_header(std::string_view name);

// True for query parameters that carry a credential: a listed name,
// compared form-decoded, trimmed and without a trailing "[...]".
bool credential_parameter(std::string_view name);

// `target` (a URL, a path with a query, or a bare query) with its user
// information when it holds a password ("user:password@") and the value of
// every credential parameter of its path, query and fragment (pairs split
// on "&" and ";"; a ";" piece without "=" after such a value is part of it)
// replaced by `kRedacted`; none when nothing was replaced. Linear in the
// length of `target`.
std::optional<std::string> redact_target(std::string_view target, bool bare_query);

// A text as a string value or a header value reads: every URL in it,
// wherever it starts ("scheme://", or a path, a query or a special scheme's
// URL that is the whole text) and up to where a URL ends, loses what
// `redact_target` removes; a `form` (a query member's value, a form body)
// first loses its credential fields. Text that is no URL is never read as
// parameters. None when unchanged.
std::optional<std::string> redact_text(std::string_view text, bool form);

// A header's value as capture keeps it; none when unchanged. A credential
// header's value goes whole (an empty one stays); the subprotocols of a
// WebSocket handshake lose the key a token carries after a credential's
// name ("openai-insecure-api-key.<key>") or the entry after one given alone
// ("token, <key>"), the other entries kept; JSON text loses what a body's
// JSON would (`redact_body`); any other value its URLs' credentials.
std::optional<std::string> redact_header(std::string_view name, std::string_view value);
// The same, noting each value it removes in `removed`.
std::optional<std::string> redact_header(std::string_view name, std::string_view value, Secrets& removed);

// Replaces, anywhere in a JSON value, every credential it holds, as
// `redact_body` reads the value's compact text. True when anything changed.
bool redact_json(boost::json::value& root);
// The same reading of a value left as it is: the redacted value, or none
// when nothing changed.
std::optional<boost::json::value> redacted_json(const boost::json::value& root);
std::optional<boost::json::value> redacted_json(const boost::json::value& root, Secrets& removed);

// The relayed body, edited in place so that everything not redacted keeps
// its bytes (white space, escapes, wide integers). A multipart form loses
// its credential fields (`form_data_spans`); a text that is one
// path, query or URL, or a form, is read as one (`redact_text`); any other
// is read by its shape (json_shape.h), strict JSON or not, its values as:
// - a string or number under a credential member's name, or as the value of
//   a name/value element (an object of exactly a "name", "key" or "header"
//   member and a "value" member in any case, or a [name, value...] array in
//   a list) whose name is a credential's; an array under such a name has
//   its scalars replaced, an object all but its "type" unless it is a JSON
//   Schema (its members keywords, its "type" a schema's), which is read by
//   its members' own names;
// - in a JSON Schema, the maps keyed by property names or tags
//   ("properties", "$defs", "dependentRequired", a discriminator's
//   "mapping" ...) and the lists of names ("required", "enum") are the
//   schema's own content, whatever the names: a property's schema is read
//   as a schema, never as a credential's value or a query or headers
//   object;
// - the value members ("key", "value", a credential's name) of an object
//   whose "type" names a way to authenticate, and the fields the provider
//   APIs define for a credential under other names (names.h); an empty
//   value stays as it is;
// - content, what the model or the user wrote (a message's content, parts
//   and tool calls, a call item's input, arguments and output, a string
//   prompt, system text, instructions or input, a stored prompt's
//   variables), is read as prose at every
//   depth: its names are no credential's, and only its URLs lose what
//   `redact_text` removes;
// - in every other string, what `redact_text` removes (a query member,
//   "query", "query_string", "query_params" or "params", as a form, and a
//   query member or "headers" object by the parameters' or headers' names,
//   as the header list's are read; a "params" object only in a request's
//   description, beside its "url", "uri" or HTTP "method"), and in the prose
//   between and after values, its URLs.
// Values and sources are read alike: a credential's value that is a
// `placeholder` (text_reading.h) stays as sent. `Relay::decode` applies it
// to the body it stores, `storable_context` (relay.h) to the context a host
// begins a capture with; a body kept apart from the record must pass
// through here first. One pass is final. The answer a record holds is not
// read by it: what the model wrote is stored as the client read it, but for
// the values removed here (secrets.h).
void redact_body(std::string& body);
// The same, noting each value it removes in `removed` (its decoded text).
void redact_body(std::string& body, Secrets& removed);
// The same reading of a body left as it is: none when nothing changed.
std::optional<std::string> redacted_body(std::string_view body);

}  // namespace capture::relay
