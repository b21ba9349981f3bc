/*
 * Splits an absolute URL into editable parts, writes the parts back as text, and reads and writes
 * form-encoded query text. Parsing normalises as it goes: scheme and host are lowercased, a
 * default port is dropped and dot segments are resolved for well-known schemes. Serialising
 * therefore gives the normalised URL, not always the text that came in. User, path, query and
 * fragment stay percent-encoded throughout, so callers editing them must supply encoded text.
 */
#include "waterfall/google_cache/web_url.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "text/ascii.h"
#include "text/form.h"
#include "text/unicode.h"

namespace waterfall::google_cache {

namespace {

// Works on code points rather than bytes, so that white space beyond ASCII is found as well.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode(text, i);
    if (text::is_white_space(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

// An empty result also tells parse() that the scheme is not one whose path gets its dot segments
// removed.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Removes "." and ".." segments, as URL parsers do for hierarchical paths.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  std::size_t i = path.starts_with('/') ? 1 : 0;
  // The bound includes the end of the path, so the empty segment after a final slash is visited
  // and "/a/" keeps its slash. An empty path likewise becomes "/".
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    const bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored. "/a/b/.." drops "b" and, being
      // last, leaves "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    i = end + 1;
  }
  std::string result;
  for (std::string_view s : out) {
    result += '/';
    result.append(s);
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

}  // namespace

std::optional<WebUrl> WebUrl::parse(std::string_view text) {
  if (has_white_space(text)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  WebUrl out;
  out.scheme = text::ascii_lowercase(u.scheme());
  if (u.has_authority()) {
    out.user = std::string(u.encoded_user());
    if (u.has_password()) out.password = std::string(u.encoded_password());
    out.host = text::ascii_lowercase(u.encoded_host());
  }
  if (u.has_port()) {
    out.port_written = true;
    const std::string_view digits = u.port();
    if (!digits.empty()) {
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || end != digits.data() + digits.size() || n > 65535) return std::nullopt;
      if (default_port(out.scheme) != n) out.port = static_cast<std::uint16_t>(n);
    }
  }
  const bool special = default_port(out.scheme).has_value();
  out.path = special ? remove_dot_segments(u.encoded_path()) : std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  // An empty password is not written, so "user:@h" comes back as "user@h".
  if (!user.empty() || (password && !password->empty())) {
    out += user;
    if (password && !password->empty()) out += ':' + *password;
    out += '@';
  }
  out += host;
  if (port) out += ':' + std::to_string(*port);
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// Returns 0 when no port is stored and the scheme has no known default.
std::uint16_t WebUrl::effective_port() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

// Splits at "&" and then at the first "=" only: "a=1&&b&k=x=y" gives a/1, b with an empty value,
// and k/"x=y". Order and repeated names are kept.
FormPairs form_pairs(std::string_view query) {
  FormPairs pairs;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t end = query.find('&', i);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(i, end - i);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(text::form_decode(piece), std::string());
      } else {
        pairs.emplace_back(text::form_decode(piece.substr(0, eq)), text::form_decode(piece.substr(eq + 1)));
      }
    }
    i = end + 1;
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, so that those from 0x80 up give valid table indexes. "a b/é"
  // in UTF-8 becomes "a+b%2F%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace waterfall::google_cache
