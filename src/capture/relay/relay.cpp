#include "capture/relay/relay.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/budget/budget.h"
#include "capture/response/storable.h"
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

// Names compare without regard to case, with "_" read as "-": servers and
// proxies commonly accept either spelling of a header or parameter name.
bool same_name(std::string_view name, std::string_view known) {
  if (name.size() != known.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char a = name[i] == '_' ? '-' : text::ascii_lower(name[i]);
    if (a != known[i]) return false;
  }
  return true;
}

bool ends_with_name(std::string_view name, std::string_view known) {
  return name.size() >= known.size() && same_name(name.substr(name.size() - known.size()), known);
}

// Every name that carries a credential, as a header or as a query parameter:
// the provider credential headers of every dialect the gateway speaks, the
// generic ones, and the query forms of the same. Lower case, "-" for "_".
constexpr std::string_view kCredentialNames[] = {
    "authorization",     "proxy-authorization", "cookie",           "set-cookie",
    "key",               "api-key",             "apikey",           "x-api-key",
    "x-goog-api-key",    "xi-api-key",          "anthropic-api-key", "ocp-apim-subscription-key",
    "subscription-key",  "access-token",        "refresh-token",    "id-token",
    "token",             "auth",                "auth-token",       "x-auth-token",
    "sig",               "signature",           "password",         "secret",
    "client-secret",     "session-token",       "x-goog-signature", "x-goog-credential",
    "x-amz-signature",   "x-amz-security-token", "x-amz-credential",
};

bool credential_name(std::string_view name) {
  return std::any_of(std::begin(kCredentialNames), std::end(kCredentialNames),
                     [&](std::string_view known) { return same_name(name, known); });
}

// "scheme://" or "//" opens an authority; its user information is what
// stands before the last "@" in it.
std::optional<std::pair<std::size_t, std::size_t>> user_information(std::string_view target) {
  std::size_t start = 0;
  if (target.starts_with("//")) {
    start = 2;
  } else {
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(target[0]))) {
      return std::nullopt;
    }
    for (char c : target.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    start = colon + 3;
  }
  const std::size_t end = std::min(target.find_first_of("/?#", start), target.size());
  const std::size_t at = target.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::pair{start, start + at};
}

}  // namespace

bool credential_header(std::string_view raw) {
  static constexpr std::string_view kSuffixes[] = {"-api-key", "-token", "-secret"};
  const std::string_view name = trim_ascii(raw);
  if (credential_name(name)) return true;
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes),
                     [&](std::string_view suffix) { return ends_with_name(name, suffix); });
}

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
  // The pairs of target[begin, end), split on "&" and ";". A ";" piece
  // without "=" after a credential's value is part of that value: servers
  // that split on "&" alone read it so.
  auto redact_pairs = [&](std::size_t begin, std::size_t end) {
    bool in_value = false;
    for (std::size_t at = begin; at < end;) {
      const std::size_t stop = std::min(target.find_first_of("&;", at), end);
      const std::string_view pair = target.substr(at, stop - at);
      const std::size_t equals = pair.find('=');
      const bool continues = in_value && at > begin && target[at - 1] == ';' && equals == std::string_view::npos;
      if (continues) {
        copied = stop;
      } else {
        in_value = equals != std::string_view::npos && credential_parameter(pair.substr(0, equals));
        if (in_value) replace(at + equals + 1, stop);
      }
      at = stop + 1;
    }
  };
  if (bare_query) {
    // A query given on its own may still carry its '?'.
    redact_pairs(target.starts_with('?') ? 1 : 0, target.size());
  } else {
    if (auto info = user_information(target)) replace(info->first, info->second);
    const std::size_t fragment = std::min(target.find('#', copied), target.size());
    // A '?' inside the fragment starts no query.
    const std::size_t query = target.find('?', copied);
    if (query < fragment) redact_pairs(query + 1, fragment);
    // The fragment carries credentials as pairs too (a token handed back in
    // "#access_token=..."), after a route's '?' where it has one.
    if (fragment < target.size()) {
      const std::size_t route_query = target.find('?', fragment);
      redact_pairs(route_query == std::string_view::npos ? fragment + 1 : route_query + 1, target.size());
    }
  }
  if (!changed) return std::nullopt;
  out.append(target.substr(copied));
  return out;
}

void redact_credentials(Metadata& metadata) {
  for (auto& [name, value] : metadata.headers) {
    if (credential_header(name)) value = kRedacted;
  }
  if (!metadata.wire_request || !metadata.wire_request->is_object()) return;
  for (std::string_view key : {"url", "uri", "path", "target", "query"}) {
    boost::json::value* member = metadata.wire_request->get_object().if_contains(key);
    if (member == nullptr || !member->is_string()) continue;
    if (auto redacted = redact_target(member->get_string(), key == "query")) *member = boost::json::string(*redacted);
  }
  boost::json::value* headers = metadata.wire_request->get_object().if_contains("headers");
  if (headers == nullptr) return;
  if (auto* o = headers->if_object()) {
    for (auto& member : *o) {
      if (credential_header(member.key())) member.value() = boost::json::string(kRedacted);
    }
  } else if (auto* a = headers->if_array()) {
    for (auto& pair : *a) {
      auto* p = pair.if_array();
      if (p == nullptr || p->size() != 2 || !(*p)[0].is_string()) continue;
      if (credential_header((*p)[0].get_string())) (*p)[1] = boost::json::string(kRedacted);
    }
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
      if (response::contains_wide_number(value)) set_member(*w, "body_source_json", boost::json::string(body));
    } else {
      kind = "text";
      value = boost::json::string(text::repair_utf8(body));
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
