#include "upstream/network/url_guard.h"

#include <charconv>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <curl/curl.h>
#include <idn2.h>

#include "upstream/network/address.h"

namespace upstream::network {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// International host names to their ASCII form, the way the client itself
// would look them up.
std::optional<std::string> to_ascii_host(const std::string& host) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                          reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                        reinterpret_cast<uint8_t**>(&out), IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  idn2_free(out);
  return s;
}

std::optional<ParsedUrl> parse_once(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl p;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  // Zone ids are no part of a web URL.
  if (part(u.get(), CURLUPART_ZONEID)) return std::nullopt;
  p.scheme = *scheme;
  if (!ascii(*host)) {
    auto converted = to_ascii_host(*host);
    if (!converted) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_HOST, converted->c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
    host = converted;
  }
  p.host = *host;
  p.user = part(u.get(), CURLUPART_USER);
  p.password = part(u.get(), CURLUPART_PASSWORD);
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    std::uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec != std::errc() || ptr != port->data() + port->size() || n > 65535) return std::nullopt;
    p.port = n;
  }
  p.fragment = text.find('#') != std::string_view::npos;
  auto url = part(u.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  p.url = *url;
  return p;
}

}  // namespace

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  // The client parses the normalised text once more, and the parser decodes
  // a percent-encoded host each time ("%31%32%37.1" becomes "127.1", read
  // again as the address 127.0.0.1): only a text that reads back as itself
  // is checked, so the host checked is the host fetched.
  auto p = parse_once(text);
  if (!p) return std::nullopt;
  auto again = parse_once(p->url);
  if (!again || again->url != p->url || again->host != p->host) return std::nullopt;
  return p;
}

std::uint16_t ParsedUrl::effective_port() const {
  if (port) return static_cast<std::uint16_t>(*port);
  return scheme == "http" ? 80 : 443;
}

std::string_view ParsedUrl::bare_host() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

errors::Failure refused() {
  errors::Failure f = errors::Failure::make(
      errors::FailureClass::transport,
      "provider endpoint is not allowed; configure a public HTTPS endpoint");
  f.failover_eligible = true;
  return f;
}

common::Expected<common::Ok, errors::Failure> validate_url(const ParsedUrl& url) {
  if (url.scheme != "https") return common::unexpected(refused());
  if (url.user && !url.user->empty()) return common::unexpected(refused());
  if (url.password && !url.password->empty()) return common::unexpected(refused());
  if (url.fragment) return common::unexpected(refused());
  if (url.port && *url.port == 0) return common::unexpected(refused());
  if (url.host.empty()) return common::unexpected(refused());
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(url.bare_host()), ec);
  if (!ec && !public_address(ip)) return common::unexpected(refused());
  return common::Ok{};
}

common::Expected<ParsedUrl, errors::Failure> check_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x5C || c == 0x7F) return common::unexpected(refused());
  }
  auto parsed = ParsedUrl::parse(text);
  if (!parsed) return common::unexpected(refused());
  auto ok = validate_url(*parsed);
  if (!ok) return common::unexpected(std::move(ok).error());
  return std::move(*parsed);
}

}  // namespace upstream::network
