#include "capture/relay/redact.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "capture/relay/names.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/ascii.h"

namespace capture::relay {

namespace {

bool slash(char c) { return c == '/' || c == '\\'; }

// Schemes whose URLs a parser reads with backslashes as slashes and with
// any number of slashes before the authority.
bool special_scheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme.size() == known.size() &&
        std::equal(scheme.begin(), scheme.end(), known.begin(),
                   [](char a, char b) { return text::ascii_lower(a) == b; })) {
      return true;
    }
  }
  return false;
}

// Where a URL parser starts reading: past leading blanks and control bytes.
std::size_t url_start(std::string_view target) {
  std::size_t i = 0;
  while (i < target.size() && static_cast<unsigned char>(target[i]) <= 0x20) ++i;
  return i;
}

// The authority as a URL parser finds it: after "scheme:" and the slashes
// (or backslashes) that follow, any number of them for a special scheme,
// or after a leading "//". Its user information is what stands before the
// last "@" in it.
std::optional<std::pair<std::size_t, std::size_t>> user_information(std::string_view target) {
  std::size_t start = url_start(target);
  bool special = true;
  if (start + 1 < target.size() && slash(target[start]) && slash(target[start + 1])) {
    start += 2;
  } else {
    const std::size_t colon = target.find(':', start);
    if (colon == std::string_view::npos || colon == start ||
        !std::isalpha(static_cast<unsigned char>(target[start]))) {
      return std::nullopt;
    }
    const std::string_view scheme = target.substr(start, colon - start);
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    special = special_scheme(scheme);
    start = colon + 1;
    if (special) {
      while (start < target.size() && slash(target[start])) ++start;
    } else if (target.substr(start, 2) == "//") {
      start += 2;
    } else {
      return std::nullopt;
    }
  }
  std::size_t end = start;
  while (end < target.size() && target[end] != '/' && target[end] != '?' && target[end] != '#' &&
         !(special && target[end] == '\\')) {
    ++end;
  }
  const std::size_t at = target.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::pair{start, start + at};
}

}  // namespace

std::optional<std::string> redact_target(std::string_view target, bool bare_query) {
  std::string out;
  std::size_t copied = 0;  // target[0, copied) is already in `out`
  bool changed = false;
  auto replace = [&](std::size_t from, std::size_t to) {
    out.append(target.substr(copied, from - copied));
    out.append(kRedacted);
    copied = to;
    changed = true;
  };
  // The pairs of target[begin, end), split on "&" and ";". A credential's
  // value runs to the next "&": servers that split on "&" alone read the
  // ";" pieces after it as part of it, "=" or not.
  auto redact_pairs = [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end;) {
      const std::size_t stop = std::min(target.find_first_of("&;", at), end);
      const std::string_view pair = target.substr(at, stop - at);
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && credential_parameter(pair.substr(0, equals))) {
        const std::size_t value_end = std::min(target.find('&', stop), end);
        replace(at + equals + 1, value_end);
        at = value_end + 1;
        continue;
      }
      at = stop + 1;
    }
  };
  // The ";name=value" parameters of the path's segments in [begin, end); a
  // credential's value runs to the segment's end.
  auto redact_path_parameters = [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = target.find(';', begin); at < end; at = target.find(';', at)) {
      const std::size_t piece = at + 1;
      std::size_t stop = piece;
      while (stop < end && target[stop] != ';' && !slash(target[stop])) ++stop;
      const std::string_view pair = target.substr(piece, stop - piece);
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && credential_parameter(pair.substr(0, equals))) {
        std::size_t value_end = stop;
        while (value_end < end && !slash(target[value_end])) ++value_end;
        replace(piece + equals + 1, value_end);
        stop = value_end;
      }
      at = stop;
    }
  };
  if (bare_query) {
    // A query given on its own may still carry its '?'.
    const std::size_t begin = url_start(target);
    redact_pairs(target.substr(begin).starts_with('?') ? begin + 1 : begin, target.size());
  } else {
    const std::size_t fragment = std::min(target.find('#'), target.size());
    // A '?' inside the fragment starts no query.
    const std::size_t query = std::min(target.find('?'), fragment);
    std::size_t path = 0;
    if (auto info = user_information(target)) {
      // Past the user information only, so that a "@" in the path is kept.
      path = info->second;
      replace(info->first, info->second);
    }
    redact_path_parameters(path, query);
    if (query < fragment) redact_pairs(query + 1, fragment);
    // The fragment carries credentials as pairs too (a token handed back in
    // "#access_token=..." or "#!key=..."), after a route's '?' where it has
    // one.
    if (fragment < target.size()) {
      const std::size_t route_query = target.find('?', fragment);
      std::size_t begin = route_query == std::string_view::npos ? fragment + 1 : route_query + 1;
      if (route_query == std::string_view::npos && begin < target.size() && target[begin] == '!') ++begin;
      redact_pairs(begin, target.size());
    }
  }
  if (!changed) return std::nullopt;
  out.append(target.substr(copied));
  return out;
}

namespace {

// Bytes no URL holds as written in a text: blanks, controls and the quotes
// and brackets prose puts around one.
bool url_end(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool scheme_byte(char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Where each URL written with its scheme starts in `text`: "scheme://", or
// a special scheme followed by any two slashes or backslashes. The scheme
// reaches back no further than the previous URL's "://", so each byte is
// read a bounded number of times.
std::vector<std::size_t> url_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t floor = 0;
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon + 2 >= text.size() || !slash(text[colon + 1]) || !slash(text[colon + 2])) continue;
    std::size_t start = colon;
    while (start > floor && scheme_byte(text[start - 1])) --start;
    while (start < colon && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    if (start == colon) continue;
    if (text.substr(colon + 1, 2) != "//" && !special_scheme(text.substr(start, colon - start))) continue;
    starts.push_back(start);
    floor = colon + 1;
  }
  return starts;
}

// A text that is one target (past blanks, a path, a query or a special
// scheme's URL, with no blank in it) is read whole, as a parser would,
// slashes or none; prose that starts with "/" or "?" is no target.
std::optional<std::size_t> leading_target(std::string_view text) {
  const std::size_t at = url_start(text);
  const std::string_view rest = trim_ascii(text.substr(at));
  if (rest.empty() || std::any_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) {
    return std::nullopt;
  }
  const char c = text[at];
  if (c == '/' || c == '\\' || c == '?') return at;
  std::size_t colon = at;
  while (colon < text.size() && scheme_byte(text[colon])) ++colon;
  if (colon < text.size() && text[colon] == ':' && special_scheme(text.substr(at, colon - at))) return at;
  return std::nullopt;
}

// A form as a client sends one: fields joined by "&", with no raw blank.
bool form_like(std::string_view text) {
  const std::string_view t = trim_ascii(text);
  return t.find('=') != std::string_view::npos &&
         std::none_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

// A form's fields go first; then each URL of the text, up to the next one,
// its first blank, or (in a form, where a field's value holds no raw "&")
// the field's end.
std::optional<std::string> read_text(std::string_view original, bool form) {
  std::string formed;
  std::string_view text = original;
  if (form) {
    if (auto fields = redact_target(text, true)) {
      formed = std::move(*fields);
      text = formed;
    }
  }
  std::vector<std::size_t> starts = url_starts(text);
  if (!form) {
    if (auto lead = leading_target(text); lead && (starts.empty() || starts.front() != *lead)) {
      starts.insert(starts.begin(), *lead);
    }
  }
  std::string out;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    const std::size_t limit = k + 1 < starts.size() ? starts[k + 1] : text.size();
    std::size_t end = begin;
    // An escaped quote ends it too: in a body that is no strict JSON, the
    // escape belongs to the string around the URL.
    while (end < limit && !url_end(text[end]) && !(form && text[end] == '&') &&
           !(text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '"')) {
      ++end;
    }
    if (auto redacted = redact_target(text.substr(begin, end - begin), false)) {
      out.append(text.substr(copied, begin - copied));
      out.append(*redacted);
      copied = end;
    }
  }
  if (copied == 0) {
    if (text.data() == original.data()) return std::nullopt;
    out = std::string(text);
  } else {
    out.append(text.substr(copied));
  }
  if (out == original) return std::nullopt;
  return out;
}

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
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

std::string quoted_redaction() {
  std::string out;
  jsonio::append_json_string(out, kRedacted);
  return out;
}

// The names a name/value element gives its name under.
bool entry_name_key(std::string_view key) {
  const std::string k = text::ascii_lowercase(key);
  return k == "name" || k == "key" || k == "header";
}
bool entry_value_key(std::string_view key) { return text::ascii_lowercase(key) == "value"; }

// --- a body that is no strict JSON ------------------------------------------

// One past a JSON string literal's closing quote, or the text's end when it
// was cut inside it.
std::size_t literal_end(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') i += 2;
    else if (text[i] == '"') return i + 1;
    else ++i;
  }
  return text.size();
}

// A closed literal's text, escapes read; a cut or broken one as written.
std::string literal_text(std::string_view literal) {
  if (literal.size() >= 2 && literal.back() == '"' && literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  if (auto parsed = jsonio::parse(literal); parsed && parsed->is_string()) return std::string(parsed->get_string());
  return std::string(literal.substr(1));
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && blank(text[i])) ++i;
  return i;
}

// A member as written: `"name": value`, its value a string literal (perhaps
// cut) or a number.
struct LooseMember {
  std::size_t name_begin = 0;
  std::string name;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  bool string_value = false;
};

// Two members written one after the other in one object.
bool siblings(std::string_view text, const LooseMember& first, const LooseMember& second) {
  std::size_t i = skip_blanks(text, first.value_end);
  if (i >= text.size() || text[i] != ',') return false;
  return skip_blanks(text, i + 1) == second.name_begin;
}

// The credential values of the members written in `text`: by their names,
// and as the value of a name/value pair written together.
std::vector<Edit> loose_member_edits(std::string_view text) {
  std::vector<Edit> edits;
  const std::string redacted = quoted_redaction();
  auto redact = [&](const LooseMember& m) { edits.push_back({m.value_begin, m.value_end, redacted}); };
  // The name member of a name/value pair written as `a` then `b`.
  auto pair_name = [&](const LooseMember& a, const LooseMember& b) -> const LooseMember* {
    const LooseMember* name = entry_name_key(a.name) && entry_value_key(b.name)   ? &a
                              : entry_name_key(b.name) && entry_value_key(a.name) ? &b
                                                                                   : nullptr;
    if (name == nullptr || !name->string_value || !siblings(text, a, b)) return nullptr;
    return name;
  };
  std::optional<LooseMember> previous;
  // A member named "key" may name a pair with the member after it: it is
  // decided when that member is read.
  std::optional<LooseMember> held_key;
  std::size_t i = text.find('"');
  while (i != std::string_view::npos) {
    const std::size_t name_end = literal_end(text, i);
    const std::size_t colon = skip_blanks(text, name_end);
    if (name_end == text.size() || colon >= text.size() || text[colon] != ':') {
      std::size_t next = name_end;
      std::size_t before = i;
      while (before > 0 && blank(text[before - 1])) --before;
      if (before > 0 && text[before - 1] == '[' &&
          credential_name(literal_text(text.substr(i, name_end - i)))) {
        // A [name, value...] pair: the values after a credential name.
        for (std::size_t at = skip_blanks(text, name_end); at < text.size() && text[at] == ',';) {
          const std::size_t value = skip_blanks(text, at + 1);
          std::size_t end = value;
          if (value < text.size() && text[value] == '"') {
            end = literal_end(text, value);
          } else {
            while (end < text.size() && (ascii_digit(text[end]) || text[end] == '-' || text[end] == '.')) ++end;
          }
          if (end == value) break;
          edits.push_back({value, end, redacted});
          next = end;
          at = skip_blanks(text, end);
        }
      }
      i = next < text.size() ? text.find('"', next) : std::string_view::npos;
      continue;
    }
    LooseMember m;
    m.name_begin = i;
    m.name = literal_text(text.substr(i, name_end - i));
    m.value_begin = skip_blanks(text, colon + 1);
    m.value_end = m.value_begin;
    if (m.value_begin < text.size() && text[m.value_begin] == '"') {
      m.string_value = true;
      m.value_end = literal_end(text, m.value_begin);
    } else if (m.value_begin < text.size() && (ascii_digit(text[m.value_begin]) || text[m.value_begin] == '-')) {
      m.value_end = m.value_begin + 1;
      while (m.value_end < text.size() && (ascii_digit(text[m.value_end]) || text[m.value_end] == '.' ||
                                           text[m.value_end] == 'e' || text[m.value_end] == 'E' ||
                                           text[m.value_end] == '+' || text[m.value_end] == '-')) {
        ++m.value_end;
      }
    }
    const bool scalar = m.value_end > m.value_begin;
    const LooseMember* name = previous && scalar ? pair_name(*previous, m) : nullptr;
    if (held_key) {
      // A "key" member is a pair's name when a value follows it.
      if (name == nullptr || previous->name_begin != held_key->name_begin) redact(*held_key);
      held_key.reset();
    }
    if (name != nullptr) {
      const LooseMember& value = name == &m ? *previous : m;
      if (credential_name(literal_text(text.substr(name->value_begin, name->value_end - name->value_begin)))) {
        redact(value);
      }
    } else if (scalar && credential_name(m.name)) {
      if (joined_name(m.name) == "key" && m.string_value) held_key = m;
      else redact(m);
    } else if (!scalar && m.value_begin < text.size() && (text[m.value_begin] == '[' || text[m.value_begin] == '{') &&
               credential_name(m.name)) {
      // A list or an object under a credential name: each string in it that
      // is no member's name is one.
      std::size_t depth = 0;
      std::size_t at = m.value_begin;
      char last = ':';  // the last byte of structure or value read
      for (; at < text.size(); ++at) {
        const char c = text[at];
        if (blank(c)) continue;
        const char before = last;
        last = c;
        if ((ascii_digit(c) || c == '-') && (before == ':' || before == ',' || before == '[')) {
          std::size_t end = at;
          while (end < text.size() && (ascii_digit(text[end]) || text[end] == '-' || text[end] == '.' ||
                                       text[end] == 'e' || text[end] == 'E' || text[end] == '+')) {
            ++end;
          }
          edits.push_back({at, end, redacted});
          at = end - 1;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) break;
        } else if (c == '"') {
          const std::size_t end = literal_end(text, at);
          const std::size_t after = skip_blanks(text, end);
          if (after >= text.size() || text[after] != ':') edits.push_back({at, end, redacted});
          at = end - 1;
        }
      }
      m.value_end = std::min(at + 1, text.size());
      previous.reset();
      i = text.find('"', m.value_end);
      continue;
    }
    previous = m;
    i = text.find('"', m.string_value ? m.value_end : colon);
  }
  if (held_key) redact(*held_key);
  return edits;
}

// A body read as a form: no JSON text at its start, a field, and no blank
// outside its quoted strings (which the member reading would redact away,
// so that the same body would read as a form the next time).
bool form_body(std::string_view text) {
  const std::string_view t = trim_ascii(text);
  if (t.empty() || t.front() == '{' || t.front() == '[' || t.front() == '"' || leading_target(t)) return false;
  bool field = false;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '"') {
      i = literal_end(t, i);
      continue;
    }
    if (static_cast<unsigned char>(t[i]) <= 0x20) return false;
    field = field || t[i] == '=';
    ++i;
  }
  return field;
}

std::optional<std::string> read_loose_body(std::string_view body) {
  // A form is read for its fields and URLs, any other text for its members
  // and URLs.
  if (form_body(body)) return read_text(body, true);
  std::vector<Edit> edits = loose_member_edits(body);
  std::string edited;
  std::string_view text = body;
  if (!edits.empty()) {
    edited = apply_edits(body, edits);
    text = edited;
  }
  std::optional<std::string> read = read_text(text, false);
  if (read) return read;
  if (text.data() != body.data() && text != body) return std::string(text);
  return std::nullopt;
}

// --- a JSON value ---------------------------------------------------------

// An object that says what it is (a schema, a tool, a block) is read by
// its members' own names even under a credential name: a schema property
// named "password" stays a schema.
bool shaped(const boost::json::object& o) {
  for (std::string_view word : {"type", "$ref", "anyOf", "oneOf", "allOf", "not", "enum", "const", "items",
                                "properties", "description", "title"}) {
    if (o.contains(word)) return true;
  }
  return false;
}

// A credential member's name, but not where the provider's own text uses
// the word: a thinking block's signature, a logprob's token.
bool credential_member(std::string_view key, const boost::json::object& owner) {
  if (!credential_name(key)) return false;
  const std::string joined = joined_name(key);
  if (joined == "signature") {
    const boost::json::value* type = owner.if_contains("type");
    if (owner.contains("thinking") || (type && type->is_string() && type->get_string() == "thinking")) return false;
  }
  if (joined == "token" && owner.contains("logprob")) return false;
  return true;
}

// The name member and the value member of a name/value element: exactly
// two members, so that a tool, a call or a block is never one.
std::optional<std::pair<boost::json::key_value_pair*, boost::json::key_value_pair*>> entry(boost::json::object& o) {
  if (o.size() != 2) return std::nullopt;
  auto* first = o.begin();
  auto* second = first + 1;
  if (entry_name_key(first->key()) && entry_value_key(second->key())) return std::pair{first, second};
  if (entry_name_key(second->key()) && entry_value_key(first->key())) return std::pair{second, first};
  return std::nullopt;
}

bool credential_string(const boost::json::value& v) { return v.is_string() && credential_name(v.get_string()); }

// How a value is read, as its place decides.
enum class Reading : std::uint8_t {
  Text,    // strings for their URLs
  Form,    // a "query" member: a form when it reads as one
  Secret,  // under a credential name
  Listed,  // an element of a list: a [name, value...] array may be a pair
};

// Walks `root` in document order and tells `change(value, ordinal, text)`
// each scalar that must become `text`, `ordinal` counting every scalar
// before it.
template <class Change>
void walk(boost::json::value& root, Change change) {
  struct Pending {
    boost::json::value* value;
    Reading reading;
  };
  std::vector<Pending> pending{{&root, Reading::Text}};
  std::vector<Pending> children;
  std::size_t ordinal = 0;
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    boost::json::value& v = *at.value;
    children.clear();
    if (auto* o = v.if_object()) {
      auto e = entry(*o);
      if (at.reading == Reading::Secret && (e || !shaped(*o))) {
        // Under a credential name: every scalar is one, but a pair keeps
        // its name.
        for (auto& m : *o) {
          children.push_back({&m.value(), e && &m == e->first ? Reading::Text : Reading::Secret});
        }
      } else if (e) {
        for (auto& m : *o) {
          const bool secret = &m == e->second && credential_string(e->first->value());
          children.push_back({&m.value(), secret ? Reading::Secret : Reading::Text});
        }
      } else {
        for (auto& m : *o) {
          Reading reading = Reading::Text;
          if (credential_member(m.key(), *o)) reading = Reading::Secret;
          else if (m.key() == "query") reading = Reading::Form;
          children.push_back({&m.value(), reading});
        }
      }
    } else if (auto* a = v.if_array()) {
      const bool pair = at.reading == Reading::Listed && a->size() >= 2 && credential_string(a->front());
      for (std::size_t i = 0; i < a->size(); ++i) {
        Reading reading = Reading::Listed;
        if (at.reading == Reading::Secret || (pair && i > 0)) reading = Reading::Secret;
        else if (pair) reading = Reading::Text;
        children.push_back({&(*a)[i], reading});
      }
    } else {
      const std::size_t n = ordinal++;
      if (at.reading == Reading::Secret && (v.is_string() || v.is_number())) {
        if (!(v.is_string() && v.get_string() == kRedacted)) change(v, n, std::string(kRedacted));
      } else if (auto* s = v.if_string()) {
        const bool form = at.reading == Reading::Form && form_like(*s);
        if (auto text = read_text(*s, form)) change(v, n, std::move(*text));
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
}

// `text` (the JSON `root` was read from) with the changed scalars, by
// ordinal, written in place; none when the text cannot be walked as the
// tree was.
std::optional<std::string> splice(std::string_view text, const std::vector<std::pair<std::size_t, std::string>>& changes) {
  std::vector<Edit> edits;
  try {
    jsonio::Reader r(text);
    std::string containers;  // 'o' or 'a' per open container
    std::string key;
    std::size_t ordinal = 0;
    std::size_t next = 0;
    auto value = [&] {
      switch (r.peek()) {
        case jsonio::Kind::Object:
          r.begin_object();
          containers.push_back('o');
          return;
        case jsonio::Kind::Array:
          r.begin_array();
          containers.push_back('a');
          return;
        default: break;
      }
      const std::size_t begin = r.offset();
      r.skip();
      if (next < changes.size() && changes[next].first == ordinal) {
        std::string quoted;
        jsonio::append_json_string(quoted, changes[next].second);
        edits.push_back({begin, r.offset(), std::move(quoted)});
        ++next;
      }
      ++ordinal;
    };
    value();
    while (!containers.empty()) {
      const bool more = containers.back() == 'o' ? r.next_key(key) : r.next_element();
      if (more) value();
      else containers.pop_back();
    }
    if (next != changes.size()) return std::nullopt;
  } catch (const jsonio::ReadFailure&) {
    return std::nullopt;
  }
  return apply_edits(text, edits);
}

}  // namespace

std::optional<std::string> redact_text(std::string_view text, bool form) { return read_text(text, form && form_like(text)); }

bool redact_json(boost::json::value& root) {
  bool changed = false;
  walk(root, [&](boost::json::value& v, std::size_t, std::string text) {
    v = boost::json::string(text);
    changed = true;
  });
  return changed;
}

namespace {

// A strict JSON body by `redact_json`, edited in place; false when the body
// is no strict JSON.
bool redact_strict(std::string& body) {
  jsonio::ParseOptions strict;
  // Each member its own place in the text: a name given twice is read as
  // written, not as the tree keeps it.
  strict.reject_duplicate_keys = true;
  auto parsed = jsonio::parse(body, strict);
  if (!parsed) return false;
  std::vector<std::pair<std::size_t, std::string>> changes;
  walk(*parsed, [&](boost::json::value& v, std::size_t ordinal, std::string text) {
    v = boost::json::string(text);
    changes.emplace_back(ordinal, std::move(text));
  });
  if (changes.empty()) return true;
  std::optional<std::string> edited = splice(body, changes);
  body = edited ? std::move(*edited) : jsonio::compact_json(*parsed);
  return true;
}

// One reading of a body; a reading can change which reading applies (a
// redacted value was all that kept a body from being JSON, or held the
// blank that kept it from being a form).
std::optional<std::string> read_body(std::string_view body) {
  std::string text(body);
  if (redact_strict(text)) {
    if (text == body) return std::nullopt;
    return text;
  }
  return read_loose_body(body);
}

// Readings until one changes nothing, so that one pass is final; a body
// still changing after a few is crafted against the readings, and is not
// kept at all.
constexpr int kMostReadings = 4;

}  // namespace

void redact_body(std::string& body) {
  for (int reading = 0; reading < kMostReadings; ++reading) {
    std::optional<std::string> read = read_body(body);
    if (!read) return;
    body = std::move(*read);
  }
  if (read_body(body)) body = kRedacted;
}

}  // namespace capture::relay
