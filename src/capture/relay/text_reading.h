#pragma once
// Where a text holds a credential: the URLs written in it (their user
// information and credential parameters) and, in a form, its credential
// fields. A text is never read as parameters unless it is a URL or a form,
// so prose keeps its ";", "?", "#" and "=".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture::relay {

// Bytes [begin, end) of a text that `kRedacted` replaces.
struct Span {
  std::size_t begin;
  std::size_t end;
};

enum class TextKind : std::uint8_t {
  Prose,  // what a model or a user wrote: the URLs written with a scheme
  Text,   // a value of the exchange: also a text that is one path, query or URL
  Form,   // a form's fields and the URLs in them when it reads as one, else Text
};

// Appends the spans of `text` that hold a credential, in order and apart.
void text_spans(std::string_view text, TextKind kind, std::vector<Span>& out);

// Appends the spans of `target` (a URL, a path with a query, or with
// `bare_query` a query or a form on its own), shifted by `offset`: its user
// information when it holds a password, and the value of each credential
// parameter of its path, query and fragment.
void target_spans(std::string_view target, std::size_t offset, bool bare_query, std::vector<Span>& out);

// A value that a template or a document writes where a credential goes,
// which holds none: a format's or a template's field ("{password}", "{}",
// "{{ api_key }}", "${DB_PASS}", "$${DB_PASS}" as a compose file escapes it,
// "${{ secrets.KEY }}", "%s", "%(pw)s"), an environment variable
// ("$GEMINI_API_KEY"), a blank to fill in ("<your api key>") or a mask
// ("********", "xxxx", "..."). The one judgement for every place a
// credential's value is removed from.
bool placeholder(std::string_view value);

// `text` with each span replaced by `kRedacted`; none when that changes
// nothing. The spans are in order; overlapping ones are joined.
std::optional<std::string> redact_spans(std::string_view text, std::vector<Span> spans);

// Appends the content of each field of a multipart form (a body that opens
// with its delimiter, "--" and the boundary) named as a credential
// parameter is (`credential_parameter`), a file's part aside: as an upload
// sends its key beside the file ("api_key", "token", "xi-api-key").
void form_data_spans(std::string_view body, std::vector<Span>& out);

// A form as a client sends one: fields joined by "&", with no raw blank.
bool form_like(std::string_view text);
// Where a text that is one target starts (past blanks: a path, a query or a
// special scheme's URL, with no blank in it); none for any other text.
std::optional<std::size_t> leading_target(std::string_view text);

}  // namespace capture::relay
