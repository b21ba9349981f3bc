#include "upstream/network/url_guard.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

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

// Parses one WHATWG IPv4 number: decimal, "0x" hexadecimal or octal with a
// leading zero. Values past 32 bits are kept saturated; they fail the range
// checks of the caller all the same.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    out.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

enum class HostKind : std::uint8_t { name, ipv4, invalid };

// The WHATWG reading of a host: one whose last label (a single trailing dot
// aside) is a number is an IPv4 address in any of its notations, or no
// valid host at all. The client's parser leaves some of these as names
// ("127.0.0.1.", or digits that only appear after percent-decoding or
// international mapping) which the system resolver then reads as addresses,
// so they are settled here.
HostKind numeric_host(std::string_view host, std::uint32_t& address) {
  std::vector<std::string_view> parts = labels(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool digits = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits && !ipv4_number(last)) return HostKind::name;
  if (parts.size() > 4) return HostKind::invalid;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<std::uint64_t> n = ipv4_number(parts[i]);
    if (!n) return HostKind::invalid;
    if (i + 1 < parts.size()) {
      if (*n > 255) return HostKind::invalid;
      value |= *n << (8 * (3 - i));
    } else {
      if (*n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return HostKind::invalid;
      value += *n;
    }
  }
  address = static_cast<std::uint32_t>(value);
  return HostKind::ipv4;
}

// An empty user-info ("https://@host/", "https://:@host/") would make the
// client send an Authorization header of empty credentials.
bool empty_credentials(CURLU* u) {
  auto user = part(u, CURLUPART_USER);
  auto password = part(u, CURLUPART_PASSWORD);
  return (user || password) && (!user || user->empty()) && (!password || password->empty());
}

bool clear_credentials(CURLU* u) {
  return curl_url_set(u, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
         curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK;
}

UrlHandle parse_handle(const std::string& text) {
  UrlHandle u(curl_url());
  if (!u || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

// Every attempt reads its rung's URL, and the client's parser costs
// microseconds a time, while a loop reaches few distinct URLs: each thread
// keeps the last few results of `read` (a function of the text alone), for
// texts of at most kRememberedBytes.
constexpr std::size_t kRemembered = 8;
constexpr std::size_t kRememberedBytes = 2048;

template <class T, T (*read)(std::string_view)>
T remembered(std::string_view text) {
  struct Entry {
    std::string text;
    T value;
  };
  thread_local std::vector<Entry> recent;
  thread_local std::size_t oldest = 0;
  if (text.size() > kRememberedBytes) return read(text);
  for (const Entry& e : recent) {
    if (e.text == text) return e.value;
  }
  T value = read(text);
  if (recent.size() < kRemembered) {
    recent.push_back(Entry{std::string(text), value});
  } else {
    recent[oldest] = Entry{std::string(text), value};
    oldest = (oldest + 1) % kRemembered;
  }
  return value;
}

std::optional<ParsedUrl> parse_text(std::string_view text);
std::string credentials_dropped(std::string_view text);

}  // namespace

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  return remembered<std::optional<ParsedUrl>, &parse_text>(text);
}

std::string without_empty_credentials(std::string_view text) {
  return remembered<std::string, &credentials_dropped>(text);
}

namespace {

std::optional<ParsedUrl> parse_text(std::string_view text) {
  UrlHandle u = parse_handle(std::string(text));
  if (!u) return std::nullopt;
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
    host = converted;
  }
  if (host->front() != '[') {
    std::uint32_t v4 = 0;
    switch (numeric_host(*host, v4)) {
      case HostKind::invalid: return std::nullopt;
      case HostKind::ipv4: host = boost::asio::ip::address_v4(v4).to_string(); break;
      case HostKind::name: break;
    }
  }
  if (*host != part(u.get(), CURLUPART_HOST) &&
      curl_url_set(u.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  p.host = *host;
  p.user = part(u.get(), CURLUPART_USER);
  p.password = part(u.get(), CURLUPART_PASSWORD);
  if (empty_credentials(u.get()) && !clear_credentials(u.get())) return std::nullopt;
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    std::uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec != std::errc() || ptr != port->data() + port->size() || n > 65535) return std::nullopt;
    p.port = n;
  }
  p.fragment = text.find('#') != std::string_view::npos;
  auto url = part(u.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  // The client parses the text it is handed once more: it must find the
  // host that was judged, or the check judged something else.
  UrlHandle again = parse_handle(*url);
  if (!again || part(again.get(), CURLUPART_HOST) != p.host) return std::nullopt;
  p.url = *url;
  return p;
}

std::string credentials_dropped(std::string_view text) {
  UrlHandle u = parse_handle(std::string(text));
  if (!u || !empty_credentials(u.get()) || !clear_credentials(u.get())) return std::string(text);
  auto url = part(u.get(), CURLUPART_URL);
  return url ? *url : std::string(text);
}

}  // namespace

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
