#include "capture/relay/text_reading.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "capture/relay/names.h"
#include "capture/relay/redact.h"
#include "multipart/parser.h"
#include "text/ascii.h"
#include "text/unicode.h"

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

// Bytes [begin, end) of a URL's authority.
struct Authority {
  std::size_t begin;
  std::size_t end;
};

// The authority as a URL parser finds it: after "scheme:" and the slashes
// (or backslashes) that follow, any number of them for a special scheme,
// or after a leading "//", up to the path, the query or the fragment.
std::optional<Authority> authority(std::string_view target) {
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
  return Authority{start, end};
}

// Where the user's name ends in user information: at its first ":" that no
// template's brackets hold ("${PGUSER:-app}:${PGPASSWORD}" names its user
// with a default). Brackets that do not pair up hold nothing, so that no
// password hides behind a stray "{".
std::size_t user_end(std::string_view info) {
  std::size_t first = std::string_view::npos;
  std::size_t outside = std::string_view::npos;
  int depth = 0;
  bool paired = true;
  for (std::size_t i = 0; i < info.size(); ++i) {
    const char c = info[i];
    if (c == '{' || c == '(') {
      ++depth;
    } else if (c == '}' || c == ')') {
      if (depth == 0) paired = false;
      else --depth;
    } else if (c == ':') {
      if (first == std::string_view::npos) first = i;
      if (depth == 0 && outside == std::string_view::npos) outside = i;
    }
  }
  return paired && depth == 0 ? outside : first;
}

// A token that a code host takes as a URL's user name, with no password
// ("https://<token>@github.com/acme/app.git"): one with the prefix its host
// issues it with, or an opaque run of 32 or more letters and digits (a
// classic 40-digit token, a personal access token), which no user's name is.
bool token_user(std::string_view user) {
  // GitHub's and GitLab's token prefixes, as their documentation lists them.
  constexpr std::string_view kPrefixes[] = {"ghp_",   "gho_",   "ghu_",  "ghs_",  "ghr_",   "github_pat_",
                                            "glpat-", "gldt-",  "glrt-", "glptt-", "glcbt-", "glft-",
                                            "gloas-", "glsoat-"};
  const bool opaque =
      std::all_of(user.begin(), user.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
  if (!opaque) return false;
  for (std::string_view prefix : kPrefixes) {
    if (user.size() >= prefix.size() + 8 && user.starts_with(prefix)) return true;
  }
  return user.size() >= 32 && std::any_of(user.begin(), user.end(), ascii_digit) &&
         std::any_of(user.begin(), user.end(), [](char c) { return !ascii_digit(c) && ascii_alnum(c); });
}

// A host and its port followed by the connection's properties
// ("db:1433;databaseName=app", "b.acme.com:8443;owner=ops"), as a JDBC URL
// or a list of endpoints writes them: what stands before an "@" in a
// property's value is that value, not a user's name and password.
bool port_properties(std::string_view info, std::size_t colon) {
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = info.substr(0, colon);
  if (!std::all_of(host.begin(), host.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.'; })) {
    return false;
  }
  std::size_t i = colon + 1;
  while (i < info.size() && i - colon <= 5 && ascii_digit(info[i])) ++i;
  if (i == colon + 1 || i >= info.size() || info[i] != ';') return false;
  const std::size_t name = ++i;
  while (i < info.size() && (ascii_alnum(info[i]) || info[i] == '_' || info[i] == '.' || info[i] == '-')) ++i;
  return i > name && i < info.size() && info[i] == '=';
}

// The user information: what stands before the last "@" of the authority.
// Only one that holds a password is a credential, or a token given as the
// user's name: "git@" in "ssh://git@host/" and "anonymous@" name a user,
// "anonymous:@" gives an empty password, and a template's
// "{user}:{password}@" holds none yet.
std::optional<std::pair<std::size_t, std::size_t>> user_password(std::string_view target) {
  const auto a = authority(target);
  if (!a) return std::nullopt;
  const std::size_t at = target.substr(a->begin, a->end - a->begin).rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view info = target.substr(a->begin, at);
  const std::size_t colon = user_end(info);
  if (port_properties(info, colon)) return std::nullopt;
  if (colon == std::string_view::npos) {
    if (!token_user(info)) return std::nullopt;
  } else if (colon + 1 == at || placeholder(info.substr(colon + 1))) {
    return std::nullopt;
  }
  return std::pair{a->begin, a->begin + at};
}

// A host as a URL names one: a name of letters, digits, "-", "_" and ".",
// dotted or not ("api", "redis", "db-1.internal"), or an address in
// brackets.
bool host_name(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return true;
  return std::all_of(host.begin(), host.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Where a URL written in a text ends at its port: a host name, dotted or
// not (a container's or a service's "api:8000"), ":", a port number, then a
// row's separator ("," or ";", or the "|" of a table as `psql -A` prints
// one), as in "Acme,https://acme.com:8443,sales@acme.com" or
// "api,http://api:8000,team-api@acme.io" (a list's next field, not the
// URL's user information), unless a list of hosts goes on after the ","
// (a replica set's "mongodb://m1:27017,m2:27017/app?..."); a tab ends any
// URL. `url.size()` where it does not end there.
std::size_t port_end(std::string_view url) {
  const auto a = authority(url);
  if (!a || a->begin == a->end) return url.size();
  // After a ",": another host name and port, then the authority's end or
  // the next ",".
  auto next_host = [&](std::size_t from) {
    std::size_t i = from;
    while (i < a->end && (ascii_alnum(url[i]) || url[i] == '-' || url[i] == '_' || url[i] == '.')) ++i;
    if (i == from || i >= a->end || url[i] != ':') return false;
    const std::size_t digits = ++i;
    while (i < a->end && i - digits < 5 && ascii_digit(url[i])) ++i;
    return i > digits && (i == a->end || url[i] == ',');
  };
  // After a ";": a property of the connection ("name=value"), as a JDBC
  // URL lists them after its port
  // ("jdbc:sqlserver://db:1433;databaseName=app;password=..."), not a row's
  // next field.
  auto property = [&](std::size_t from) {
    std::size_t i = from;
    while (i < a->end && (ascii_alnum(url[i]) || url[i] == '_' || url[i] == '.' || url[i] == '-')) ++i;
    return i > from && i < a->end && url[i] == '=';
  };
  // The host starts the authority, or follows the user information of a
  // URL that has one ("https://u:p@h.example:8443|ops@acme.io").
  auto ends_at_port = [&](std::size_t begin) -> std::optional<std::size_t> {
    if (begin >= a->end) return std::nullopt;
    // An address in brackets holds colons of its own.
    const std::size_t close = url[begin] == '[' ? url.find(']', begin) : begin;
    const std::size_t colon = close < a->end ? url.find(':', close) : std::string_view::npos;
    if (colon >= a->end) return std::nullopt;
    if (!host_name(url.substr(begin, colon - begin))) return std::nullopt;
    std::size_t end = colon + 1;
    unsigned port = 0;
    while (end < a->end && end - colon <= 5 && ascii_digit(url[end])) {
      port = port * 10 + static_cast<unsigned>(url[end++] - '0');
    }
    if (end == colon + 1 || port > 65535 || end >= a->end) return std::nullopt;
    if ((url[end] == ',' && !next_host(end + 1)) || (url[end] == ';' && !property(end + 1)) || url[end] == '|') {
      return end;
    }
    return std::nullopt;
  };
  if (auto end = ends_at_port(a->begin)) return *end;
  const std::size_t at = url.find('@', a->begin);
  if (at < a->end) {
    if (auto end = ends_at_port(at + 1)) return *end;
  }
  return url.size();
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

// The brackets prose puts around a URL, by kind; -1 for any other byte.
int opening(char c) { return c == '(' ? 0 : c == '[' ? 1 : c == '{' ? 2 : -1; }
int closing(char c) { return c == ')' ? 0 : c == ']' ? 1 : c == '}' ? 2 : -1; }
using Brackets = std::array<std::size_t, 3>;

// Counts the brackets of text[from, to) still open.
void count_brackets(std::string_view text, std::size_t from, std::size_t to, Brackets& open) {
  for (std::size_t i = from; i < to; ++i) {
    if (const int k = opening(text[i]); k >= 0) {
      ++open[k];
    } else if (const int c = closing(text[i]); c >= 0 && open[c] > 0) {
      --open[c];
    }
  }
}

// Where a URL that starts at `begin` ends, before `limit`: at a byte no URL
// holds as written in a text (a blank, a control, a quote, "<", ">"), at a
// character of another script's punctuation, symbols or blanks (a URL in
// Chinese prose ends at its "，" or "。"), at a closing bracket that closes
// one opened before the URL (a Markdown link's ")"), and in a form at the
// field's end.
std::size_t url_end(std::string_view text, std::size_t begin, std::size_t limit, bool form, const Brackets& before) {
  Brackets inside{};
  std::size_t end = begin;
  // A template's field written with blanks inside ("${{ secrets.TOKEN }}",
  // "{{ api_token }}") is one value of the URL: its end is where the field
  // closes on the same line. `no_close_before`: where the last search for a
  // close stopped without one, so that no byte is searched twice.
  std::size_t no_close_before = begin;
  auto template_end = [&](std::size_t at) -> std::optional<std::size_t> {
    const std::size_t open = text.substr(at, 3) == "${{" ? at + 3 : text.substr(at, 2) == "{{" ? at + 2 : at;
    if (open == at || open < no_close_before) return std::nullopt;
    for (std::size_t i = open; i + 1 < limit; ++i) {
      const char c = text[i];
      if (c == '}' && text[i + 1] == '}') return i + 2;
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '"' || c == '\'' ||
          c == '<' || c == '>' || c == '`') {
        no_close_before = i;
        return std::nullopt;
      }
    }
    no_close_before = limit;
    return std::nullopt;
  };
  while (end < limit) {
    if (text[end] == '$' || text[end] == '{') {
      if (const auto closed = template_end(end)) {
        end = *closed;
        continue;
      }
    }
    const auto u = static_cast<unsigned char>(text[end]);
    if (u >= 0x80) {
      const text::Decoded d = text::decode(text, end);
      if (!text::is_alphanumeric(d.code_point)) break;
      end += d.length;
      continue;
    }
    const char c = text[end];
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || (form && c == '&')) {
      break;
    }
    if (const int k = opening(c); k >= 0) {
      ++inside[k];
    } else if (const int k = closing(c); k >= 0) {
      if (inside[k] > 0) --inside[k];
      else if (before[k] > 0) break;
    }
    ++end;
  }
  return end;
}

}  // namespace

namespace {

// A template's or a document's name for what goes there: words, dots and
// spaces ("DB_PASSWORD", "settings.api_key", "your-api-key", " api_key ");
// no ":" or "=".
bool field_name(std::string_view n) {
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '-' || c == ' '; });
}
bool named(std::string_view n) { return field_name(n) && !trim_ascii(n).empty(); }

// An expression a template evaluates where the value goes: a name, a call,
// a member, an index or a filter ("encodeURIComponent(password)",
// "quote_plus(password)", "secrets.DEPLOY_TOKEN", "cfg['pw']",
// "pw | urlencode"). It says where the value comes from, not what it is. It
// starts as a name does, its brackets pair up and its quotes close, so that
// two fields side by side ("${a}x${b}") are not read as one, and it holds
// none of the marks an expression does not use and a password does
// ("{P@ssw0rd#1}", a JDBC password quoted in braces, is none).
bool expression(std::string_view n) {
  n = trim_ascii(n);
  if (n.empty() || !(ascii_alnum(n.front()) || n.front() == '_' || n.front() == '.' || n.front() == '$')) return false;
  constexpr std::string_view kNoExpression = "@#%^&;~`\\";
  std::string open;
  char quote = 0;
  for (char c : n) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || kNoExpression.find(c) != std::string_view::npos) {
      return false;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      open.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (open.empty() || open.back() != c) return false;
      open.pop_back();
    }
  }
  return quote == 0 && open.empty();
}

// A shell's substitution "${...}": a variable with a default written beside
// it ("DB_PASS:-hunter2", "DB_PASS-hunter2", and the "=" and "+" forms) is
// the default itself wherever the variable is unset, so it is a placeholder
// only when the default is empty or a variable; any other expression
// ("PGPASSWORD", "encodeURIComponent(password)") is one.
bool substitution(std::string_view n) {
  std::size_t i = 0;
  while (i < n.size() && (ascii_alnum(n[i]) || n[i] == '_')) ++i;
  if (i > 0 && !ascii_digit(n.front()) && i < n.size()) {
    std::size_t op = n[i] == ':' ? i + 1 : i;
    if (op < n.size() && (n[op] == '-' || n[op] == '=' || n[op] == '+')) {
      std::string_view word = n.substr(op + 1);
      if (word.starts_with("${") && word.ends_with('}')) word = word.substr(2, word.size() - 3);
      else if (word.starts_with('$')) word.remove_prefix(1);
      else return word.empty();
      return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return ascii_alnum(c) || c == '_'; });
    }
  }
  return named(n) || expression(n);
}

}  // namespace

bool placeholder(std::string_view value) {
  if (value.empty()) return false;
  // What stands between `open` and `close`, when the value is so enclosed.
  auto inside = [&](std::string_view open, std::string_view close) -> std::optional<std::string_view> {
    if (value.size() < open.size() + close.size() || !value.starts_with(open) || !value.ends_with(close)) {
      return std::nullopt;
    }
    return value.substr(open.size(), value.size() - open.size() - close.size());
  };
  auto identifier = [](std::string_view n) {
    return !n.empty() && !ascii_digit(n.front()) &&
           std::all_of(n.begin(), n.end(), [](char c) { return ascii_alnum(c) || c == '_'; });
  };
  // An environment variable as shells and compose files name one.
  auto variable = [](std::string_view n) {
    return !n.empty() && !ascii_digit(n.front()) &&
           std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '_'; });
  };
  auto run_of = [&](char c) {
    return std::all_of(value.begin(), value.end(), [c](char b) { return text::ascii_lower(b) == c; });
  };
  if (value == "%s") return true;
  if (auto n = inside("%(", ")s")) return identifier(*n);
  if (auto n = inside("${{", "}}")) return named(*n) || expression(*n);
  if (auto n = inside("$${", "}")) return substitution(*n);
  if (auto n = inside("${", "}")) return substitution(*n);
  if (auto n = inside("$(", ")")) return expression(*n);  // a command's output, a make variable
  if (auto n = inside("{{", "}}")) return field_name(*n) || expression(*n);
  if (auto n = inside("{", "}")) return field_name(*n) || expression(*n);  // "{}": a format's next field
  if (auto n = inside("<", ">")) return named(*n);
  if (value.starts_with('$')) return variable(value.substr(1));
  return run_of('*') || run_of('x') || run_of('.');
}

void target_spans(std::string_view target, std::size_t offset, bool bare_query, std::vector<Span>& out) {
  // An empty value stays empty: it holds no credential.
  auto add = [&](std::size_t from, std::size_t to) {
    if (from < to) out.push_back({offset + from, offset + to});
  };
  // A credential's value in a URL ends where a value cannot go on: at a
  // character outside ASCII (the prose after a link, which a client would
  // have percent-encoded). A form's raw value runs to its field's end.
  auto value_end = [&](std::size_t from, std::size_t end, bool path) {
    std::size_t i = from;
    while (i < end && !(path ? slash(target[i]) || target[i] == ';' : target[i] == '&') &&
           !(!bare_query && static_cast<unsigned char>(target[i]) >= 0x80)) {
      ++i;
    }
    return i;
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
        const std::size_t value = at + equals + 1;
        const std::size_t ends = value_end(value, end, false);
        if (!placeholder(target.substr(value, ends - value))) add(value, ends);
        at = ends < end && target[ends] == '&' ? ends + 1 : std::max(ends, value);
        continue;
      }
      at = stop + 1;
    }
  };
  // The ";name=value" parameters of the path's segments in [begin, end); a
  // credential's value runs to the next parameter or the segment's end.
  auto redact_path_parameters = [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = target.find(';', begin); at < end; at = target.find(';', at)) {
      const std::size_t piece = at + 1;
      std::size_t stop = piece;
      while (stop < end && target[stop] != ';' && !slash(target[stop])) ++stop;
      const std::string_view pair = target.substr(piece, stop - piece);
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && credential_parameter(pair.substr(0, equals))) {
        const std::size_t value = piece + equals + 1;
        stop = value_end(value, end, true);
        if (!placeholder(target.substr(value, stop - value))) add(value, stop);
      }
      at = stop;
    }
  };
  if (bare_query) {
    // A query given on its own may still carry its '?'.
    const std::size_t begin = url_start(target);
    redact_pairs(target.substr(begin).starts_with('?') ? begin + 1 : begin, target.size());
    return;
  }
  const std::size_t fragment = std::min(target.find('#'), target.size());
  // A '?' inside the fragment starts no query.
  const std::size_t query = std::min(target.find('?'), fragment);
  std::size_t path = 0;
  if (auto info = user_password(target)) {
    // Past the user information only, so that a "@" in the path is kept.
    path = info->second;
    add(info->first, info->second);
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

namespace {

// Gathers the content of each part named as a credential parameter is, the
// body being read whole (every piece of content is a view into it).
class CredentialFields final : public multipart::Handler {
 public:
  CredentialFields(std::string_view body, std::vector<Span>& out) : body_(body), out_(out) {}

  // multipart::Handler
  bool on_part_begin(multipart::PartHead head) override {
    secret_ = head.name && !head.filename && credential_parameter(*head.name);
    begin_ = end_ = 0;
    return true;
  }
  bool on_part_data(std::string_view bytes) override {
    if (!secret_) return true;
    const auto at = static_cast<std::size_t>(bytes.data() - body_.data());
    if (end_ == 0) begin_ = at;
    end_ = at + bytes.size();
    return true;
  }
  bool on_part_end() override {
    const std::string_view value = body_.substr(begin_, end_ - begin_);
    if (secret_ && !value.empty() && value != kRedacted && !placeholder(trim_ascii(value))) {
      out_.push_back({begin_, end_});
    }
    secret_ = false;
    return true;
  }

 private:
  std::string_view body_;
  std::vector<Span>& out_;
  bool secret_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

void form_data_spans(std::string_view body, std::vector<Span>& out) {
  if (!body.starts_with("--")) return;
  const std::size_t line_end = body.find("\r\n");
  if (line_end == std::string_view::npos) return;
  const std::string_view boundary = body.substr(2, line_end - 2);
  if (boundary.empty() || boundary.size() > 70) return;
  // A part's head as long as the body is read too: a long head before a
  // field would otherwise stop the reading short of it.
  multipart::Parser parser(std::string(boundary),
                           multipart::Policy{.body_limit = body.size(), .max_head_bytes = body.size()});
  CredentialFields fields(body, out);
  // A body cut short, or broken after a field, still gives the fields
  // read before: the one it stops inside among them.
  if (parser.feed(body, fields) != multipart::Status::done && parser.in_part()) fields.on_part_end();
}

bool form_like(std::string_view text) {
  const std::string_view t = trim_ascii(text);
  return t.find('=') != std::string_view::npos &&
         std::none_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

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

void text_spans(std::string_view text, TextKind kind, std::vector<Span>& out) {
  const bool form = kind == TextKind::Form && form_like(text);
  std::vector<Span> spans;
  // A form's fields first; then each URL of the text.
  if (form) target_spans(text, 0, true, spans);
  std::vector<std::size_t> starts = url_starts(text);
  if (kind != TextKind::Prose && !form) {
    if (auto lead = leading_target(text); lead && (starts.empty() || starts.front() != *lead)) {
      starts.insert(starts.begin(), *lead);
    }
  }
  Brackets open{};
  std::size_t counted = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    if (begin < counted) continue;
    count_brackets(text, counted, begin, open);
    const std::size_t limit = k + 1 < starts.size() ? starts[k + 1] : text.size();
    std::size_t end = url_end(text, begin, limit, form, open);
    end = begin + port_end(text.substr(begin, end - begin));
    target_spans(text.substr(begin, end - begin), begin, false, spans);
    counted = end;
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  const std::size_t first = out.size();
  for (const Span& s : spans) {
    if (out.size() > first && s.begin <= out.back().end) out.back().end = std::max(out.back().end, s.end);
    else out.push_back(s);
  }
}

std::optional<std::string> redact_spans(std::string_view text, std::vector<Span> spans) {
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& s : spans) {
    if (s.end <= copied) continue;
    const std::size_t from = std::max(s.begin, copied);
    out.append(text.substr(copied, from - copied));
    if (from == s.begin) out.append(kRedacted);
    copied = s.end;
  }
  out.append(text.substr(copied));
  if (out == text) return std::nullopt;
  return out;
}

}  // namespace capture::relay
