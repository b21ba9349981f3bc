#include "capture/relay/redact.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <boost/json/string.hpp>

#include "capture/relay/json_shape.h"
#include "capture/relay/names.h"
#include "capture/relay/secrets.h"
#include "capture/relay/text_reading.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/ascii.h"

namespace capture::relay {

std::optional<std::string> redact_target(std::string_view target, bool bare_query) {
  std::vector<Span> spans;
  target_spans(target, 0, bare_query, spans);
  return redact_spans(target, std::move(spans));
}

std::optional<std::string> redact_text(std::string_view text, bool form) {
  std::vector<Span> spans;
  text_spans(text, form && form_like(text) ? TextKind::Form : TextKind::Text, spans);
  return redact_spans(text, std::move(spans));
}

namespace {

// Notes the values that spans of `text` remove.
void note(Secrets* removed, std::string_view text, const std::vector<Span>& spans) {
  if (removed == nullptr) return;
  for (const Span& s : spans) removed->add(text.substr(s.begin, s.end - s.begin));
}

}  // namespace

namespace {

// The subprotocols a WebSocket client offers, as browsers send a key where
// they cannot set a header: a token whose labels, split on ".", name a
// credential before its value ("openai-insecure-api-key.<key>",
// "base64url.bearer.authorization.k8s.io.<token>": what follows the first
// such label), or an entry that is a credential's name alone ("token",
// "<key>"), whose next entry is the value. Every other entry stays as sent.
void subprotocol_spans(std::string_view value, std::vector<Span>& spans) {
  // (spans are noted by the caller)
  bool value_next = false;
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    std::size_t begin = at;
    std::size_t end = comma;
    while (begin < end && blank(value[begin])) ++begin;
    while (end > begin && blank(value[end - 1])) --end;
    const std::string_view entry = value.substr(begin, end - begin);
    if (value_next) {
      if (!entry.empty() && !placeholder(entry)) spans.push_back({begin, end});
      value_next = false;
      at = comma + 1;
      continue;
    }
    // The labels are read first: a name reader takes a dotted run of digits
    // after a name as its version ("api-key.2"), so a key of digits alone
    // would otherwise make the whole entry a name and its next entry the value.
    bool named_inside = false;
    std::size_t label = 0;
    for (std::size_t dot = entry.find('.'); dot != std::string_view::npos && dot + 1 < entry.size();
         label = dot + 1, dot = entry.find('.', label)) {
      if (credential_name(entry.substr(label, dot - label), Vocabulary::Wire)) {
        if (!placeholder(entry.substr(dot + 1))) spans.push_back({begin + dot + 1, end});
        named_inside = true;
        break;
      }
    }
    if (!named_inside && credential_name(entry, Vocabulary::Wire)) value_next = true;
    at = comma + 1;
  }
}

std::optional<std::string> read_all(std::string_view body, Secrets* removed);

// Whether a header is the subprotocols' list.
bool subprotocols_header(std::string_view name) { return joined_name(name) == "secwebsocketprotocol"; }

// How a value is read, as its place decides.
enum class Reading : std::uint8_t {
  Text,     // strings for their URLs
  Form,     // under "query": a form, or an object of parameters; under
            // "headers", an object of headers
  Secret,   // under a credential name
  Listed,   // an element of a list: a [name, value...] array may be a pair
  Content,  // what the model or the user wrote: prose at every depth
  Schemas,  // a schema's map keyed by property names: its values are
            // schemas, whatever the names say
  Requirements,  // ... whose values are also lists of names
  Names,    // a schema's list of names ("required", "enum")
  Discriminator,  // a schema's discriminator, whose "mapping" is Tags
  Tags,     // a map of tags to schema references
  Prompt,   // a stored prompt: its variables are content
  Header,   // a header's or a parameter's text: JSON text in it is read as
            // a body's JSON is
  Subprotocols,  // a WebSocket handshake's subprotocols
};

// An HTTP method as clients write it ("POST"): a JSON-RPC call's "method"
// ("tools/call") names no request of the wire.
bool http_method(std::string_view json, const Shape& value) {
  constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  const std::string method = literal_text(json, value.begin, value.end);
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

// The members of one object, their names read, and what the object says
// of itself: read once, so that an object of many members costs each of
// them once.
class Members {
 public:
  Members(std::string_view json, const Shapes& shapes, const Shape& object) {
    for (std::uint32_t i = object.first; i != kNoShape; i = shapes.nodes[i].next) {
      const Shape& m = shapes.nodes[i];
      members_.push_back({literal_text(json, m.key_begin, m.key_end), i});
      const std::string& name = members_.back().first;
      message_ = message_ || name == "role";
      logprob_ = logprob_ || name == "logprob";
      url_ = url_ || name == "url" || name == "uri";
      if (name == "method" && m.kind == Shape::Kind::String) http_method_ = http_method_ || http_method(json, m);
      if (name == "type" && m.kind == Shape::Kind::String && !type_) type_ = literal_text(json, m.begin, m.end);
    }
  }

  std::size_t size() const { return members_.size(); }
  const std::string& name(std::size_t k) const { return members_[k].first; }
  std::uint32_t node(std::size_t k) const { return members_[k].second; }
  // A message of any dialect has a "role".
  bool message() const { return message_; }
  bool logprob() const { return logprob_; }
  // A request's description: it names the URL its parameters go with, or
  // the HTTP method it is sent with.
  bool request() const { return url_ || http_method_; }
  // The first "type" given as a string.
  const std::optional<std::string>& type() const { return type_; }

 private:
  std::vector<std::pair<std::string, std::uint32_t>> members_;
  bool message_ = false;
  bool logprob_ = false;
  bool url_ = false;
  bool http_method_ = false;
  std::optional<std::string> type_;
};

// The keywords of the JSON Schema drafts in use (draft-07, 2019-09,
// 2020-12), OpenAPI's additions and the schema fields of Google's APIs.
constexpr std::string_view kSchemaKeywords[] = {
    "$schema", "$id", "$ref", "$anchor", "$dynamicRef", "$dynamicAnchor", "$recursiveRef", "$recursiveAnchor",
    "$vocabulary", "$comment", "$defs", "definitions", "allOf", "anyOf", "oneOf", "not", "if", "then", "else",
    "dependentSchemas", "dependencies", "prefixItems", "items", "additionalItems", "contains", "properties",
    "patternProperties", "additionalProperties", "propertyNames", "unevaluatedItems", "unevaluatedProperties",
    "type", "enum", "const", "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum",
    "maxLength", "minLength", "pattern", "maxItems", "minItems", "uniqueItems", "maxContains", "minContains",
    "maxProperties", "minProperties", "required", "dependentRequired", "title", "description", "default",
    "deprecated", "readOnly", "writeOnly", "examples", "format", "contentEncoding", "contentMediaType",
    "contentSchema", "nullable", "discriminator", "xml", "externalDocs", "example", "propertyOrdering", "ref",
    "defs"};
constexpr std::string_view kSchemaTypes[] = {"string", "number",  "integer", "boolean",
                                             "object", "array",   "null",    "type_unspecified"};

// The keywords whose values are maps keyed by property names (each value a
// schema, or also a list of names), and those whose values are lists of
// names: the schema's own content, whatever the names say. A
// discriminator's "mapping" is keyed by tags.
constexpr std::string_view kSchemaMaps[] = {"properties", "patternProperties", "$defs", "definitions", "defs",
                                            "dependentSchemas"};
constexpr std::string_view kRequirementMaps[] = {"dependentRequired", "dependencies"};
constexpr std::string_view kSchemaLists[] = {"required", "enum", "propertyOrdering"};

template <std::size_t N>
bool listed_keyword(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}
bool schema_keyword(std::string_view name) { return listed_keyword(kSchemaKeywords, name); }
// Compared in any case: Google's schemas write "STRING".
bool schema_type(std::string_view type) {
  const std::string t = text::ascii_lowercase(type);
  return std::find(std::begin(kSchemaTypes), std::end(kSchemaTypes), t) != std::end(kSchemaTypes);
}

// The names a name/value element gives its name under.
bool entry_name_key(std::string_view key) {
  const std::string k = text::ascii_lowercase(key);
  return k == "name" || k == "key" || k == "header";
}
bool entry_value_key(std::string_view key) { return text::ascii_lowercase(key) == "value"; }

// The name member and the value member of a name/value element: exactly
// two members, so that a tool, a call or a block is never one.
std::optional<std::pair<std::size_t, std::size_t>> entry(const Members& o) {
  if (o.size() != 2) return std::nullopt;
  if (entry_name_key(o.name(0)) && entry_value_key(o.name(1))) return std::pair{std::size_t{0}, std::size_t{1}};
  if (entry_name_key(o.name(1)) && entry_value_key(o.name(0))) return std::pair{std::size_t{1}, std::size_t{0}};
  return std::nullopt;
}

// Where what the model or the user wrote stands, on every route alike: a
// message's content, parts and tool calls (any dialect's message has a
// "role"), a call item's input, arguments and output, and the prompts and
// instructions written as one text.
bool content_member(std::string_view key, const Members& owner, const Shape& value) {
  if ((key == "content" || key == "parts" || key == "tool_calls" || key == "function_call") && owner.message()) {
    return true;
  }
  if (key == "input" || key == "arguments" || key == "output") {
    if (const auto& type = owner.type()) {
      const std::string_view t = *type;
      if (t.ends_with("_call") || t.ends_with("_call_output") || t.ends_with("tool_use") || t.ends_with("tool_result")) {
        return true;
      }
    }
  }
  return value.kind == Shape::Kind::String &&
         (key == "system" || key == "instructions" || key == "prompt" || key == "input");
}

// The names a host, a web framework or an HTTP client gives a request's
// query: ASGI's "query_string", a framework's "query_params", the clients'
// "params". "params" names many other things (a metadata map, a JSON-RPC
// call's arguments, a template's values), so it is a query only where it is
// one: a query's text, or an object in a request's description, beside the
// URL or the HTTP method it goes with, as the HTTP clients take `url`,
// `method` and `params`.
bool query_member(std::string_view key, const Members& owner, const Shape& value) {
  if (key == "query" || key == "query_string" || key == "query_params") return true;
  return key == "params" && (value.kind != Shape::Kind::Object || owner.request());
}

// A credential member's name, but not where the provider's own text uses
// the word: a logprob's token.
bool credential_member(std::string_view key, const Members& owner) {
  if (!credential_name(key, Vocabulary::Member)) return false;
  return !(owner.logprob() && joined_name(key) == "token");
}

// Bytes [begin, end) of the body and what replaces them: `kRedacted`, or
// as a JSON string where it replaces a whole value.
struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string_view text;
};

constexpr std::string_view kQuotedRedacted = "\"[redacted]\"";

// Reads one text by its shape and gathers what must change in it.
class ShapeReading {
 public:
  ShapeReading(std::string_view json, Secrets* removed) : json_(json), shapes_(read_shapes(json)), removed_(removed) {}

  std::vector<Edit> edits() {
    struct Pending {
      std::uint32_t node;
      Reading reading;
    };
    std::vector<Pending> pending;
    for (auto it = shapes_.roots.rbegin(); it != shapes_.roots.rend(); ++it) pending.push_back({*it, Reading::Text});
    std::vector<Pending> children;
    while (!pending.empty()) {
      const Pending at = pending.back();
      pending.pop_back();
      const Shape& v = shapes_.nodes[at.node];
      children.clear();
      // A reading of an object's members, or of a list's elements, reads
      // any other value as text.
      Reading reading = at.reading;
      if ((v.kind != Shape::Kind::Object &&
           (reading == Reading::Schemas || reading == Reading::Requirements || reading == Reading::Prompt ||
            reading == Reading::Discriminator || reading == Reading::Tags)) ||
          (v.kind != Shape::Kind::Array && reading == Reading::Names) ||
          (v.kind != Shape::Kind::String && (reading == Reading::Header || reading == Reading::Subprotocols))) {
        reading = Reading::Text;
      }
      if (v.kind == Shape::Kind::Object) {
        object(v, reading, [&](std::uint32_t node, Reading r) { children.push_back({node, r}); });
      } else if (v.kind == Shape::Kind::Array) {
        array(v, reading, [&](std::uint32_t node, Reading r) { children.push_back({node, r}); });
      } else {
        scalar(v, reading);
      }
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
    // Names are no credential's values, but a URL written in one (a map
    // keyed by URLs, a broken text's prose taken for a name) loses its
    // credentials too.
    for (const Span& name : shapes_.names) {
      literal(static_cast<std::uint32_t>(name.begin), static_cast<std::uint32_t>(name.end), Reading::Content);
    }
    for (const Span& p : shapes_.prose) {
      std::vector<Span> spans;
      text_spans(json_.substr(p.begin, p.end - p.begin), TextKind::Prose, spans);
      note(removed_, json_.substr(p.begin, p.end - p.begin), spans);
      for (const Span& s : spans) redact(p.begin + s.begin, p.begin + s.end);
    }
    return std::move(edits_);
  }

 private:
  template <class Child>
  void object(const Shape& v, Reading reading, Child child) {
    const Members o(json_, shapes_, v);
    const auto e = entry(o);
    if (reading == Reading::Content) {
      for (std::size_t k = 0; k < o.size(); ++k) child(o.node(k), Reading::Content);
      return;
    }
    if (reading == Reading::Secret && (e || !schema(o))) {
      // Under a credential name: every scalar is one, but a pair keeps its
      // name and an object the "type" that says what it is.
      for (std::size_t k = 0; k < o.size(); ++k) {
        const bool kept =
            e ? k == e->first : o.name(k) == "type" && shapes_.nodes[o.node(k)].kind == Shape::Kind::String;
        child(o.node(k), kept ? Reading::Text : Reading::Secret);
      }
      return;
    }
    if (reading == Reading::Schemas || reading == Reading::Requirements) {
      // A property's schema stays a schema whatever the property's name (a
      // credential's name reads a schema by its keywords), and a list of
      // the properties it requires names them; anything else under a
      // credential's name, which no schema is, is that credential's.
      for (std::size_t k = 0; k < o.size(); ++k) {
        const bool names = reading == Reading::Requirements && shapes_.nodes[o.node(k)].kind == Shape::Kind::Array;
        Reading r = Reading::Text;
        if (names) r = Reading::Names;
        else if (credential_member(o.name(k), o)) r = Reading::Secret;
        child(o.node(k), r);
      }
      return;
    }
    if (reading == Reading::Discriminator || reading == Reading::Tags) {
      // A tag names a schema ("api_key": "#/$defs/ApiKey"), not a value.
      for (std::size_t k = 0; k < o.size(); ++k) {
        const bool tags = reading == Reading::Discriminator && o.name(k) == "mapping";
        child(o.node(k), tags ? Reading::Tags : Reading::Text);
      }
      return;
    }
    if (reading != Reading::Prompt && !e && schema(o)) {
      // A schema, wherever it stands (a query's or a header's schema is no
      // query or headers object): its maps and lists of names are its own.
      for (std::size_t k = 0; k < o.size(); ++k) {
        const std::string& key = o.name(k);
        Reading r = Reading::Text;
        if (listed_keyword(kSchemaMaps, key)) r = Reading::Schemas;
        else if (listed_keyword(kRequirementMaps, key)) r = Reading::Requirements;
        else if (listed_keyword(kSchemaLists, key)) r = Reading::Names;
        else if (key == "discriminator") r = Reading::Discriminator;
        child(o.node(k), r);
      }
      return;
    }
    if (reading == Reading::Form) {
      // A query or headers given as an object: its members are the
      // parameters or the headers, named as on the wire.
      for (std::size_t k = 0; k < o.size(); ++k) {
        Reading r = Reading::Listed;
        if (credential_name(o.name(k), Vocabulary::Wire)) {
          r = Reading::Secret;
        } else if (shapes_.nodes[o.node(k)].kind == Shape::Kind::String) {
          r = subprotocols_header(o.name(k)) ? Reading::Subprotocols : Reading::Header;
        }
        child(o.node(k), r);
      }
      return;
    }
    if (e) {
      const Shape& name = shapes_.nodes[o.node(e->first)];
      const std::string named = name.kind == Shape::Kind::String ? literal_text(json_, name.begin, name.end) : "";
      const bool secret = name.kind == Shape::Kind::String && credential_name(named, Vocabulary::Wire);
      // The value is a header's, a cookie's or a parameter's.
      Reading value = subprotocols_header(named) ? Reading::Subprotocols : Reading::Header;
      if (secret) value = Reading::Secret;
      child(o.node(0), e->second == 0 ? value : Reading::Text);
      child(o.node(1), e->second == 1 ? value : Reading::Text);
      return;
    }
    const bool holder = o.type() && authentication_scheme(*o.type());
    for (std::size_t k = 0; k < o.size(); ++k) {
      const std::string& key = o.name(k);
      const Shape& value = shapes_.nodes[o.node(k)];
      Reading r = Reading::Text;
      if (content_member(key, o, value)) r = Reading::Content;
      else if (credential_member(key, o) || (holder && credential_value_member(key))) r = Reading::Secret;
      else if (o.type() && provider_credential_field(*o.type(), key)) r = Reading::Secret;
      else if (query_member(key, o, value) || (key == "headers" && value.kind == Shape::Kind::Object)) {
        r = Reading::Form;
      }
      else if (key == "prompt" && value.kind == Shape::Kind::Object) r = Reading::Prompt;
      // A stored prompt's variables fill its template: what the user wrote.
      if (reading == Reading::Prompt && key == "variables") r = Reading::Content;
      child(o.node(k), r);
    }
  }

  // A JSON Schema: every member a keyword (an OpenAPI "x-" extension beside
  // them), and its "type", if any, a schema's type or a list of them. Only
  // a schema is read by its members' own names under a credential name: an
  // object of a "type" that names no value ({"type":"bearer","value":...})
  // is a credential's.
  bool schema(const Members& o) const {
    bool keyword = false;
    for (std::size_t k = 0; k < o.size(); ++k) {
      const std::string& name = o.name(k);
      if (!schema_keyword(name)) {
        if (name.starts_with("x-")) continue;
        return false;
      }
      keyword = true;
      if (name != "type") continue;
      const Shape& type = shapes_.nodes[o.node(k)];
      if (type.kind == Shape::Kind::String) {
        if (!schema_type(literal_text(json_, type.begin, type.end))) return false;
      } else if (type.kind == Shape::Kind::Array) {
        for (std::uint32_t i = type.first; i != kNoShape; i = shapes_.nodes[i].next) {
          const Shape& t = shapes_.nodes[i];
          if (t.kind != Shape::Kind::String || !schema_type(literal_text(json_, t.begin, t.end))) return false;
        }
      } else {
        return false;
      }
    }
    return keyword || o.size() == 0;
  }

  template <class Child>
  void array(const Shape& v, Reading reading, Child child) {
    if (reading == Reading::Names) {
      // Its names are no name/value pair's; a list inside it may be one.
      for (std::uint32_t i = v.first; i != kNoShape; i = shapes_.nodes[i].next) {
        child(i, shapes_.nodes[i].kind == Shape::Kind::Array ? Reading::Listed : Reading::Text);
      }
      return;
    }
    if (reading == Reading::Secret || reading == Reading::Content) {
      for (std::uint32_t i = v.first; i != kNoShape; i = shapes_.nodes[i].next) child(i, reading);
      return;
    }
    const std::uint32_t first = v.first;
    bool pair = false;
    if (reading == Reading::Listed && first != kNoShape && shapes_.nodes[first].next != kNoShape) {
      const Shape& name = shapes_.nodes[first];
      pair = name.kind == Shape::Kind::String &&
             credential_name(literal_text(json_, name.begin, name.end), Vocabulary::Wire);
    }
    for (std::uint32_t i = first; i != kNoShape; i = shapes_.nodes[i].next) {
      child(i, !pair ? Reading::Listed : i == first ? Reading::Text : Reading::Secret);
    }
  }

  void scalar(const Shape& v, Reading reading) {
    if (v.kind == Shape::Kind::String && (reading == Reading::Header || reading == Reading::Subprotocols)) {
      header_value(v, reading);
      return;
    }
    if (reading == Reading::Secret) {
      if (v.kind == Shape::Kind::String) {
        // An empty value or a placeholder holds nothing to remove.
        const std::string text = literal_text(json_, v.begin, v.end);
        if (!v.closed || (!text.empty() && text != kRedacted && !placeholder(text))) {
          edits_.push_back({v.begin, v.end, kQuotedRedacted});
          if (removed_ != nullptr) removed_->add(text);
        }
      } else if (ascii_digit(json_[v.begin]) || json_[v.begin] == '-') {
        edits_.push_back({v.begin, v.end, kQuotedRedacted});
        if (removed_ != nullptr) removed_->add(json_.substr(v.begin, v.end - v.begin));
      }
      return;
    }
    if (v.kind == Shape::Kind::String) literal(v.begin, v.end, reading);
  }

  // A header's value written as a string: the subprotocols' entries by
  // their own reading, and JSON text as a body, written back as a string
  // in place of the value's literal where that changed it.
  void header_value(const Shape& v, Reading reading) {
    read_literal(json_, v.begin, v.end, literal_);
    if (reading == Reading::Subprotocols) {
      spans_.clear();
      subprotocol_spans(literal_.text, spans_);
      note(removed_, literal_.text, spans_);
      for (const Span& s : spans_) redact(literal_.source[s.begin], literal_.source[s.end]);
      return;
    }
    if (v.closed && json_looking(literal_.text)) {
      std::string value = literal_.text;
      if (std::optional<std::string> read = read_all(value, removed_)) value = std::move(*read);
      if (value != literal_.text) {
        std::string& quoted = written_.emplace_back();
        jsonio::append_json_string(quoted, value);
        edits_.push_back({v.begin, v.end, quoted});
        return;
      }
    }
    literal(v.begin, v.end, Reading::Text);
  }

  // A string literal read as text for its URLs (and, under "query", as a
  // form), each span replaced in the literal's own bytes: the escapes
  // around it stay as written.
  void literal(std::uint32_t begin, std::uint32_t end, Reading reading) {
    read_literal(json_, begin, end, literal_);
    TextKind kind = TextKind::Text;
    if (reading == Reading::Content) kind = TextKind::Prose;
    else if (reading == Reading::Form && form_like(literal_.text)) kind = TextKind::Form;
    spans_.clear();
    text_spans(literal_.text, kind, spans_);
    note(removed_, literal_.text, spans_);
    for (const Span& s : spans_) redact(literal_.source[s.begin], literal_.source[s.end]);
  }

  void redact(std::size_t begin, std::size_t end) {
    if (json_.substr(begin, end - begin) != kRedacted) edits_.push_back({begin, end, kRedacted});
  }

  std::string_view json_;
  Shapes shapes_;
  std::vector<Edit> edits_;
  std::deque<std::string> written_;  // the texts of edits that are no span
  Literal literal_;
  std::vector<Span> spans_;
  Secrets* removed_;
};

std::string apply_edits(std::string_view text, std::vector<Edit>& edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Edit& e : edits) {
    if (e.begin < copied) continue;  // overlapping: the first edit stands
    out.append(text.substr(copied, e.begin - copied));
    out.append(e.text);
    copied = e.end;
  }
  out.append(text.substr(copied));
  return out;
}

// A body read as a form: a field, and no blank outside its quoted strings
// (which redaction may replace, so that the same body reads as a form the
// next time too).
bool form_body(std::string_view text) {
  const std::string_view t = trim_ascii(text);
  if (t.empty() || leading_target(t)) return false;
  bool field = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '"') {
      const std::size_t close = t.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (static_cast<unsigned char>(t[i]) <= 0x20) return false;
    field = field || t[i] == '=';
  }
  return field;
}

// One reading of a body; none when it changes nothing.
std::optional<std::string> read_body(std::string_view body, Secrets* removed) {
  // A multipart form's credential fields go first; its other parts are read
  // with the rest of the text on the next reading.
  std::vector<Span> fields;
  form_data_spans(body, fields);
  note(removed, body, fields);
  if (std::optional<std::string> read = redact_spans(body, std::move(fields))) return read;
  // A text that is one target or a form is read as one; any other for the
  // values written in it, and for the URLs of its prose.
  if (json_looking(body) || (holds_json(body) && !leading_target(body) && !form_body(body))) {
    ShapeReading reading(body, removed);  // holds the texts the edits write
    std::vector<Edit> edits = reading.edits();
    if (edits.empty()) return std::nullopt;
    std::string out = apply_edits(body, edits);
    if (out == body) return std::nullopt;
    return out;
  }
  std::vector<Span> spans;
  text_spans(body, form_body(body) ? TextKind::Form : TextKind::Text, spans);
  note(removed, body, spans);
  return redact_spans(body, std::move(spans));
}

// Readings until one changes nothing, so that one pass is final; a body
// still changing after a few is crafted against the readings, and is not
// kept at all.
constexpr int kMostReadings = 4;

// Readings of a body until one is final, noting what they remove.
std::optional<std::string> read_all(std::string_view body, Secrets* removed) {
  std::optional<std::string> out;
  for (int reading = 0; reading < kMostReadings; ++reading) {
    std::optional<std::string> read = read_body(out ? std::string_view(*out) : body, removed);
    if (!read) return out;
    out = std::move(*read);
  }
  if (read_body(*out, removed)) out = std::string(kRedacted);
  return out;
}

}  // namespace

std::optional<std::string> redacted_body(std::string_view body) { return read_all(body, nullptr); }

void redact_body(std::string& body) {
  if (std::optional<std::string> read = read_all(body, nullptr)) body = std::move(*read);
}

void redact_body(std::string& body, Secrets& removed) {
  if (std::optional<std::string> read = read_all(body, &removed)) body = std::move(*read);
}

namespace {

std::optional<std::string> header_read(std::string_view name, std::string_view value, Secrets* removed) {
  if (credential_header(name)) {
    // An empty value or a placeholder holds nothing to remove.
    if (value.empty() || value == kRedacted || placeholder(trim_ascii(value))) return std::nullopt;
    if (removed != nullptr) removed->add(value);
    return std::string(kRedacted);
  }
  std::vector<Span> spans;
  if (subprotocols_header(name)) {
    subprotocol_spans(value, spans);
    note(removed, value, spans);
    return redact_spans(value, std::move(spans));
  }
  if (json_looking(value)) {
    // A gateway's or a proxy's configuration sent as JSON in a header.
    std::optional<std::string> body = read_all(value, removed);
    if (!body || *body == value) return std::nullopt;
    return body;
  }
  text_spans(value, TextKind::Text, spans);
  note(removed, value, spans);
  return redact_spans(value, std::move(spans));
}

std::optional<boost::json::value> json_read(const boost::json::value& root, Secrets* removed) {
  const std::string text = jsonio::compact_json(root);
  std::optional<std::string> edited = read_all(text, removed);
  if (!edited || *edited == text) return std::nullopt;
  auto parsed = jsonio::parse(*edited);
  return parsed ? std::move(parsed).value() : boost::json::value(boost::json::string(kRedacted));
}

}  // namespace

std::optional<std::string> redact_header(std::string_view name, std::string_view value) {
  return header_read(name, value, nullptr);
}
std::optional<std::string> redact_header(std::string_view name, std::string_view value, Secrets& removed) {
  return header_read(name, value, &removed);
}

std::optional<boost::json::value> redacted_json(const boost::json::value& root) { return json_read(root, nullptr); }
std::optional<boost::json::value> redacted_json(const boost::json::value& root, Secrets& removed) {
  return json_read(root, &removed);
}

bool redact_json(boost::json::value& root) {
  std::optional<boost::json::value> redacted = redacted_json(root);
  if (!redacted) return false;
  root = std::move(*redacted);
  return true;
}

}  // namespace capture::relay
