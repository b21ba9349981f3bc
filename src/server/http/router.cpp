#include "server/http/router.h"

#include "jsonio/reader.h"
#include "text/form.h"

namespace server::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = text::hex_value(segment[i + 1]);
    int lo = text::hex_value(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!jsonio::valid_utf8(out)) return std::nullopt;
  return out;
}

void Router::add(std::string method, std::string_view pattern, Handler handler,
                 RouteOptions options) {
  Route r;
  r.method = std::move(method);
  for (std::string_view s : split_path(pattern)) r.segments.emplace_back(s);
  r.handler = std::move(handler);
  r.options = std::move(options);
  routes_.push_back(std::move(r));
}

Router::Resolved Router::resolve(std::string_view method, std::string_view path) const {
  Resolved out;
  std::vector<std::string_view> parts = split_path(path);
  const Route* path_match = nullptr;
  std::vector<std::string_view> matched_params;
  for (const Route& r : routes_) {
    if (r.segments.size() != parts.size()) continue;
    bool ok = true;
    std::vector<std::string_view> params;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      if (is_param(r.segments[i])) {
        // A parameter matches one non-empty segment.
        if (parts[i].empty()) ok = false;
        else params.push_back(parts[i]);
      } else if (r.segments[i] != parts[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    if (r.method == method) {
      path_match = &r;
      matched_params = std::move(params);
      out.allow.clear();
      break;
    }
    if (!out.allow.empty()) out.allow += ", ";
    out.allow += r.method;
  }
  if (path_match == nullptr) {
    out.kind = out.allow.empty() ? Resolved::Kind::fallback : Resolved::Kind::method_not_allowed;
    return out;
  }
  out.route = path_match;
  std::size_t p = 0;
  for (const std::string& seg : path_match->segments) {
    if (!is_param(seg)) continue;
    auto decoded = decode_segment(matched_params[p++]);
    if (!decoded) {
      out.kind = Resolved::Kind::bad_parameter;
      out.params.clear();
      return out;
    }
    out.params.emplace_back(seg.substr(1, seg.size() - 2), std::move(*decoded));
  }
  out.kind = Resolved::Kind::route;
  return out;
}

Response method_not_allowed(const std::string& allow) {
  Response r;
  r.status = 405;
  r.headers.push_back({"allow", allow});
  return r;
}

Response plain_text_rejection(std::string body) {
  Response r;
  r.status = 400;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response bad_path_parameter() {
  return plain_text_rejection("Invalid URL: a path parameter is not valid percent-encoded UTF-8");
}

boost::asio::awaitable<Response> Router::dispatch(Request& request,
                                                  const Resolved& resolved) const {
  switch (resolved.kind) {
    case Resolved::Kind::route:
      request.params = resolved.params;
      co_return co_await resolved.route->handler(request);
    case Resolved::Kind::method_not_allowed:
      co_return method_not_allowed(resolved.allow);
    case Resolved::Kind::bad_parameter:
      co_return bad_path_parameter();
    case Resolved::Kind::fallback:
      break;
  }
  if (fallback_) co_return co_await fallback_(request);
  Response r;
  r.status = 404;
  co_return r;
}

}  // namespace server::http
