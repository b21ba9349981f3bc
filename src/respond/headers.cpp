// Reading the request's identity from its headers.

#include <boost/json/object.hpp>

#include "respond/respond.h"

namespace respond {

namespace {

void append_latin1(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

std::string from_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_latin1(out, bytes);
  return out;
}

// White space among the Latin-1 characters: tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085 and U+00A0.
bool latin1_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
}

std::string_view trim_latin1(std::string_view s) {
  while (!s.empty() && latin1_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && latin1_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

errors::PublicError invalid_key() {
  return errors::PublicError::make(
      401, "invalid_key",
      "A valid gateway Bearer key is required. Send the virtual key as 'Authorization: Bearer "
      "<key>'.",
      "authentication_error");
}

}  // namespace

std::optional<std::string_view> key_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

common::Expected<std::string, errors::PublicError> bearer_key(
    const server::http::Headers& headers) {
  const std::string* value = headers.find("authorization");
  if (value == nullptr) return common::unexpected(invalid_key());
  std::string_view v = *value;
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.substr(0, kPrefix.size()) != kPrefix) return common::unexpected(invalid_key());
  std::optional<std::string_view> key = key_text(v.substr(kPrefix.size()));
  if (!key) return common::unexpected(invalid_key());
  return std::string(*key);
}

std::optional<std::string> latin1_header(const server::http::Headers& headers,
                                         std::string_view name) {
  const std::string* value = headers.find(name);
  if (value == nullptr) return std::nullopt;
  return from_latin1(*value);
}

std::optional<std::string> latin1_header_list(const server::http::Headers& headers,
                                              std::string_view name) {
  std::vector<std::string_view> values = headers.all(name);
  if (values.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_latin1(out, values[i]);
  }
  return out;
}

std::optional<std::string> client_ip(const server::http::Request& request) {
  // Forwarding headers are the word of whoever sent them: believed only from
  // a proxy on this host or the private network.
  if (request.peer_is_local) {
    if (const std::string* real = request.headers.find("x-real-ip")) {
      std::string_view v = trim_latin1(*real);
      if (!v.empty()) return from_latin1(v);
    }
    std::vector<std::string_view> forwarded = request.headers.all("x-forwarded-for");
    for (auto h = forwarded.rbegin(); h != forwarded.rend(); ++h) {
      std::string_view list = *h;
      while (true) {
        std::size_t comma = list.rfind(',');
        std::string_view piece =
            trim_latin1(comma == std::string_view::npos ? list : list.substr(comma + 1));
        if (!piece.empty()) return from_latin1(piece);
        if (comma == std::string_view::npos) break;
        list = list.substr(0, comma);
      }
    }
  }
  if (request.peer_address.empty()) return std::nullopt;
  return request.peer_address;
}

void with_app_identity(boost::json::value& value, const server::http::Headers& headers) {
  boost::json::object* o = value.if_object();
  if (o == nullptr) return;
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"app_referer", "http-referer"},
      {"app_title", "x-title"},
      {"user_agent", "user-agent"},
      {"originator", "originator"},
  };
  for (const auto& [key, header] : kKeys) {
    auto text = latin1_header(headers, header);
    if (text) (*o)[key] = *text;
    else (*o)[key] = nullptr;
  }
}

}  // namespace respond
