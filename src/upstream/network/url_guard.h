#pragma once
// The URL rules of the public-endpoint guard. URLs are parsed by the HTTP
// client's own parser, so the URL that was checked is the URL that is
// fetched: no second parser can read the text differently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "errors/failure.h"

namespace upstream::network {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;    // ASCII (international names converted); IPv6 in brackets
  std::optional<std::uint32_t> port;  // when one is written
  bool fragment = false;  // a "#" was written, even with nothing after it
  // The normalised text handed to the client: a numeric host in dotted
  // form, empty credentials dropped.
  std::string url;

  // Parses absolute URL text; none when the parser refuses it, or when the
  // host is not valid by WHATWG rules (a host ending in a number that is no
  // IPv4 address).
  static std::optional<ParsedUrl> parse(std::string_view text);
  // The port that is connected to (the written one, else the scheme's).
  std::uint16_t effective_port() const;
  // The host without brackets.
  std::string_view bare_host() const;
};

// The text with an empty user-info removed; any other text unchanged. For
// URLs that reach the client unchecked.
std::string without_empty_credentials(std::string_view text);

// The refusal failure of the guard: class transport, fail-over allowed, no
// retry on the same deployment, nothing else.
errors::Failure refused();

// The URL rules, in order: https, no user name, no password, no fragment, no
// port 0, a host, and a host that is an IP literal must be public.
common::Expected<common::Ok, errors::Failure> validate_url(const ParsedUrl& url);

// The whole check of a URL text: no control byte, space, backslash or DEL,
// parseable, then `validate_url`.
common::Expected<ParsedUrl, errors::Failure> check_url(std::string_view text);

}  // namespace upstream::network
