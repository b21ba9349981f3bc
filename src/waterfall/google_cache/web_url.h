#pragma once
// URLs as the explicit cache compares them: text with no white space,
// parsed, with the scheme and host lower-cased, the default port and dot
// segments removed and everything else kept byte for byte (percent-escapes
// included), and query strings read as form-encoded pairs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace waterfall::google_cache {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct WebUrl {
  std::string scheme;  // lower case
  std::string user;
  std::optional<std::string> password;
  std::string host;  // lower case
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool port_written = false;          // a port was written, default or not
  std::string path;                   // never empty for http and https
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // None when the text holds a white-space character anywhere or does not
  // parse as an absolute URL.
  static std::optional<WebUrl> parse(std::string_view text);
  // The normalised text.
  std::string serialize() const;
  // The port that is connected to.
  std::uint16_t effective_port() const;
};

// The query's pairs, form-decoded ("+" is a blank, percent-escapes decoded);
// empty pieces between "&" are skipped.
FormPairs form_pairs(std::string_view query);
// Form-encoding of one name or value.
std::string form_encode(std::string_view text);

}  // namespace waterfall::google_cache
