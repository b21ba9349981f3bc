// Building responses: JSON, errors, whole event streams.

#include <algorithm>

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "jsonio/compact_json.h"
#include "respond/header_text.h"
#include "respond/respond.h"

namespace respond {

namespace {

bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint16_t sent_status(std::uint16_t status) { return status >= 100 && status <= 999 ? status : 500; }

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::size_t head_bytes(const server::http::Response& response) {
  std::size_t total = 0;
  for (const server::http::HeaderField& h : response.headers) total += text::header_line_bytes(h.name, h.value);
  return total;
}

std::string header_bytes(std::string_view name, std::string_view text) {
  if (name == "x-client-request-id") return latin1_bytes(text);
  return std::string(text);
}

bool add_header(server::http::Response& response, std::string name, std::string_view text, std::size_t reserve) {
  std::string value = header_bytes(name, text);
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  const std::size_t room = text::kResponseHeadBytes - std::min(reserve, text::kResponseHeadBytes);
  if (head_bytes(response) + text::header_line_bytes(name, value) > room) return false;
  response.headers.push_back({std::move(name), std::move(value)});
  return true;
}

void header_dropped(const server::http::Response& response, std::string_view name) {
  boost::json::object line;
  line["event"] = "response_header_dropped";
  const std::optional<std::string_view> request_id = server::http::response_header(response, "x-request-id");
  line["request_id"] = request_id ? boost::json::value(*request_id) : boost::json::value(nullptr);
  line["header"] = valid_header_name(name) ? boost::json::value(name) : boost::json::value(nullptr);
  diag::emit(line);
}

void add_headers(server::http::Response& response, const HeaderPairs& headers) {
  for (const auto& [name, v] : headers) {
    if (!add_header(response, name, v)) header_dropped(response, name);
  }
}

server::http::Response json_response(std::uint16_t status, const boost::json::value& value,
                                     const HeaderPairs& headers) {
  return json_text_response(status, jsonio::compact_json(value), headers);
}

server::http::Response json_text_response(std::uint16_t status, std::string body, const HeaderPairs& headers) {
  server::http::Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  add_headers(r, headers);
  r.body = std::move(body);
  return r;
}

server::http::Response error_response(const errors::PublicError& error) {
  server::http::Response r;
  r.status = sent_status(error.status_code);
  r.headers.push_back({"content-type", "application/json"});
  if (error.retry_after_seconds) {
    r.headers.push_back({"retry-after", std::to_string(*error.retry_after_seconds)});
  }
  if (r.status == 429 && error.known_unbilled) {
    r.headers.push_back({"x-gateway-admission-refused", "true"});
  }
  r.body = jsonio::compact_json(error.json_body());
  return r;
}

server::http::Response sse_body_response(const HeaderPairs& headers, std::string body) {
  server::http::Response r;
  r.headers.push_back({"content-type", "text/event-stream; charset=utf-8"});
  add_headers(r, headers);
  r.body = std::move(body);
  return r;
}

}  // namespace respond
