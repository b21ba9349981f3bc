#include "capture/relay/relay.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/budget/budget.h"
#include "capture/response/storable.h"
#include "jsonio/compact_json.h"
#include "jsonio/record.h"
#include "jsonio/value_reader.h"
#include "text/ascii.h"
#include "text/form.h"
#include "text/unicode.h"

namespace capture::relay {

namespace {

void read_header(jsonio::Reader& r, std::pair<std::string, std::string>& out) {
  r.begin_array("a header pair");
  std::size_t n = 0;
  while (r.next_element()) {
    if (n == 0) out.first = r.read_string();
    else if (n == 1) out.second = r.read_string();
    else r.skip();
    ++n;
  }
  if (n != 2) r.fail("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
}

void read_headers(jsonio::Reader& r, Metadata& out) {
  out.headers.clear();
  r.begin_array();
  while (r.next_element()) {
    std::pair<std::string, std::string> pair;
    read_header(r, pair);
    out.headers.push_back(std::move(pair));
  }
}

const jsonio::Record<Metadata> kMetadata(
    "RelayMetadata",
    {
        jsonio::optional("wire_request", &Metadata::wire_request),
        jsonio::custom<Metadata>("headers", true, read_headers),
        jsonio::required("timing", &Metadata::timing),
        jsonio::required("relay_completed", &Metadata::relay_completed),
        jsonio::required("client_disconnected", &Metadata::client_disconnected),
    },
    jsonio::RecordRules{.refuse_unknown_keys = true});

void set_member(boost::json::object& o, std::string_view key, boost::json::value v) {
  o.insert_or_assign(key, std::move(v));
}

}  // namespace

jsonio::Result<Metadata> read_metadata(std::string_view text) {
  jsonio::Result<Metadata> read = kMetadata.parse(text);
  if (read) redact_credentials(*read);
  return read;
}

namespace {

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The form a name is compared in: ASCII letters lowered and every other
// ASCII byte that is no letter or digit left out, so that one name is one
// name whatever its case style ("api_key", "api-key", "apiKey", "APIKEY"):
// clients, servers and proxies accept many spellings of the same one.
std::string comparable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) out.push_back(text::ascii_lower(c));
  }
  return out;
}

// Every name that carries a credential, as a header or as a query parameter:
// the provider credential headers of every dialect the gateway speaks, the
// generic ones, and the query forms of the same.
constexpr std::string_view kCredentialNames[] = {
    "key",               "apikey",              "x-apikey",          "ocp-apim-subscription-key",
    "subscription-key",  "x-functions-key",     "x-rapidapi-key",    "x-auth-key",
    "auth",              "sig",                 "signature",         "x-goog-signature",
    "x-amz-signature",
};
// Any name ending so carries one too ("x-forwarded-authorization",
// "x-vault-token", "accessToken").
constexpr std::string_view kCredentialSuffixes[] = {"authorization", "token"};
// And any name holding one of these ("aws_secret_access_key", "db_password",
// "openaiApiKey", "sessionid", "set-cookie", "x-goog-credential"): a
// harmless name caught by them loses only its value, a credential kept
// would be a leak.
constexpr std::string_view kCredentialParts[] = {
    "secret",     "password", "passwd",     "pwd",    "private-key", "access-key",
    "api-key",    "credential", "bearer",   "session", "cookie",
};

// The three lists in the comparable form, made once.
struct CredentialRule {
  std::vector<std::string> names;
  std::vector<std::string> suffixes;
  std::vector<std::string> parts;
};

const CredentialRule& credential_rule() {
  static const CredentialRule rule = [] {
    CredentialRule r;
    for (std::string_view n : kCredentialNames) r.names.push_back(comparable_name(n));
    for (std::string_view n : kCredentialSuffixes) r.suffixes.push_back(comparable_name(n));
    for (std::string_view n : kCredentialParts) r.parts.push_back(comparable_name(n));
    return r;
  }();
  return rule;
}

// The one rule for a name, whatever carries it (a header, a query or path
// parameter, a member of an object, a name/value list's name).
bool credential_name(std::string_view raw) {
  const std::string name = comparable_name(raw);
  const CredentialRule& rule = credential_rule();
  return std::any_of(rule.names.begin(), rule.names.end(), [&](const std::string& known) { return name == known; }) ||
         std::any_of(rule.suffixes.begin(), rule.suffixes.end(),
                     [&](const std::string& suffix) { return name.ends_with(suffix); }) ||
         std::any_of(rule.parts.begin(), rule.parts.end(),
                     [&](const std::string& part) { return name.find(part) != std::string::npos; });
}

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

bool credential_header(std::string_view raw) { return credential_name(raw); }

bool credential_parameter(std::string_view raw) {
  // Servers read the name decoded and trimmed, and "key[]" or "key[a][b]"
  // as parts of "key": so must the comparison.
  const std::string decoded = text::form_decode(raw);
  std::string_view name = trim_ascii(decoded);
  if (name.ends_with(']')) {
    if (const std::size_t open = name.find('['); open != std::string_view::npos) name = trim_ascii(name.substr(0, open));
  }
  return credential_name(name);
}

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

// The names and values of `value` redacted by `credential`, whatever the
// shape they come in: an object's members, an array of [name, value, ...]
// arrays, or an array of {"name": ..., "value": ...} objects. True when a
// value was replaced.
template <class Credential>
bool redact_named(boost::json::value& value, Credential credential) {
  const boost::json::string redacted(kRedacted);
  bool changed = false;
  if (auto* o = value.if_object()) {
    for (auto& member : *o) {
      if (credential(member.key())) {
        member.value() = redacted;
        changed = true;
      }
    }
    return changed;
  }
  auto* a = value.if_array();
  if (a == nullptr) return false;
  for (auto& element : *a) {
    if (auto* pair = element.if_array()) {
      if (pair->size() < 2 || !(*pair)[0].is_string() || !credential((*pair)[0].get_string())) continue;
      for (std::size_t i = 1; i < pair->size(); ++i) (*pair)[i] = redacted;
      changed = true;
    } else if (auto* named = element.if_object()) {
      const boost::json::value* name = named->if_contains("name");
      if (name == nullptr) name = named->if_contains("key");
      if (name == nullptr || !name->is_string() || !credential(name->get_string())) continue;
      for (auto& member : *named) {
        if (member.key() != "name" && member.key() != "key") {
          member.value() = redacted;
          changed = true;
        }
      }
    }
  }
  return changed;
}

// One rule wherever a name and a value meet in a JSON value: a credential
// name loses its value, whatever its shape; any other string is read as a
// URL (its user information and credential parameters go; text that is no
// URL passes unchanged), a "query" member's string as a bare query;
// name/value lists in every shape are matched by their names. True when
// anything was replaced.
bool redact_json(boost::json::value& root) {
  const boost::json::string redacted(kRedacted);
  auto credential = [](std::string_view name) { return credential_parameter(name); };
  bool changed = false;
  // Each value with whether it is a bare query; a stack, as the document
  // may nest as deep as its reader allowed.
  std::vector<std::pair<boost::json::value*, bool>> pending{{&root, false}};
  while (!pending.empty()) {
    auto [value, bare_query] = pending.back();
    pending.pop_back();
    if (auto* s = value->if_string()) {
      if (auto target = redact_target(*s, bare_query)) {
        *value = boost::json::string(*target);
        changed = true;
      }
    } else if (auto* o = value->if_object()) {
      // A name/value list's entry names itself by "name" or "key": that
      // member is its name, matched by `redact_named`, not a credential.
      const bool list_entry = o->contains("value");
      for (auto& member : *o) {
        const bool entry_name = list_entry && (member.key() == "name" || member.key() == "key");
        if (!entry_name && credential(member.key())) {
          member.value() = redacted;
          changed = true;
        } else {
          pending.emplace_back(&member.value(), member.key() == "query");
        }
      }
    } else if (auto* a = value->if_array()) {
      changed = redact_named(*value, credential) || changed;
      for (auto& element : *a) pending.emplace_back(&element, false);
    }
  }
  return changed;
}

// A body that is no JSON: a form is a bare query, and any text may hold
// URLs.
std::optional<std::string> redact_text(std::string_view text) {
  std::optional<std::string> form = redact_target(text, true);
  std::optional<std::string> urls = redact_target(form ? std::string_view(*form) : text, false);
  return urls ? std::move(urls) : std::move(form);
}

}  // namespace

void redact_credentials(Metadata& metadata) {
  for (auto& [name, value] : metadata.headers) {
    if (credential_header(name)) {
      value = kRedacted;
    } else if (auto redacted = redact_target(value, false)) {
      value = std::move(*redacted);
    }
  }
  if (metadata.wire_request) redact_json(*metadata.wire_request);
}

void redact_body(std::string& body) {
  if (auto parsed = jsonio::parse(body)) {
    if (redact_json(*parsed)) body = jsonio::compact_json(*parsed);
  } else if (auto text = redact_text(body)) {
    body = std::move(*text);
  }
}

std::uint64_t Relay::charge() const {
  std::uint64_t n = 0;
  if (metadata.wire_request) n = budget::add(n, budget::heap_bytes(*metadata.wire_request));
  n = budget::add(n, budget::heap_bytes(metadata.timing));
  for (const auto& [name, value] : metadata.headers) {
    n = budget::add(n, budget::add(48, budget::add(name.size(), value.size())));
  }
  n = budget::add(n, body.size());
  return budget::add(n, 200);
}

void Relay::drop_body_for_memory() {
  body.clear();
  body.shrink_to_fit();
  if (metadata.wire_request && metadata.wire_request->is_object()) {
    auto& w = metadata.wire_request->get_object();
    set_member(w, "truncated", true);
    set_member(w, "body_dropped_for_memory", true);
  }
}

boost::json::value Relay::decode() && {
  boost::json::value wire = nullptr;
  if (metadata.wire_request) wire = std::move(*metadata.wire_request);
  if (auto* w = wire.if_object()) {
    std::string_view kind;
    boost::json::value value = nullptr;
    if (body.empty()) {
      kind = "empty";
    } else if (auto parsed = jsonio::parse(body)) {
      kind = "json";
      value = std::move(parsed).value();
      // The source text would still hold what was redacted: a body that
      // lost a credential keeps no source.
      if (!redact_json(value) && response::contains_wide_number(value)) {
        set_member(*w, "body_source_json", boost::json::string(body));
      }
    } else {
      kind = "text";
      std::string text = text::repair_utf8(body);
      if (auto redacted = redact_text(text)) text = std::move(*redacted);
      value = boost::json::string(text);
    }
    if (auto it = w->find("body_dropped_for_memory"); it != w->end()) {
      w->erase(it);
      kind = "dropped";
    }
    set_member(*w, "body_kind", boost::json::string(kind));
    set_member(*w, "body", std::move(value));
    if (budget::json_bytes(wire) > kMaxWireRequestBytes) {
      set_member(*w, "body", nullptr);
      if (auto it = w->find("body_source_json"); it != w->end()) w->erase(it);
      set_member(*w, "body_kind", "dropped");
      set_member(*w, "truncated", true);
    }
  }
  boost::json::array headers;
  headers.reserve(metadata.headers.size());
  for (auto& [name, value] : metadata.headers) {
    headers.push_back(boost::json::array{boost::json::string(name), boost::json::string(value)});
  }
  boost::json::object out;
  out.reserve(5);
  out.emplace("wire_request", std::move(wire));
  out.emplace("headers", std::move(headers));
  out.emplace("timing", std::move(metadata.timing));
  out.emplace("relay_completed", metadata.relay_completed);
  out.emplace("client_disconnected", metadata.client_disconnected);
  boost::json::value decoded = std::move(out);
  response::normalize(decoded);
  return decoded;
}

}  // namespace capture::relay
