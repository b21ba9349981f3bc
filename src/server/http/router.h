#pragma once
// Routing by method and path with path parameters ("/v1/models/{model_id}"):
// a listed path asked with an unlisted method gets 405 with an `allow`
// header; every unlisted path goes to the fallback.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.h"
#include "server/http/response.h"

namespace server::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// An HTTP/1.1 connection handed over after an upgrade request (WebSocket).
// Opaque here; `server/http/upgrade.h` opens it for the route that takes it.
class UpgradedStream;
using UpgradeHandler =
    std::function<boost::asio::awaitable<void>(Request&, std::unique_ptr<UpgradedStream>)>;

struct RouteOptions {
  // The most body bytes the framework lets the handler read; none: no limit
  // of the framework's own (the handler's reader brings one).
  std::optional<std::uint64_t> body_limit;
  // Takes the connection over when an HTTP/1.1 request asks to upgrade to
  // WebSocket; other requests to the route go to its handler.
  UpgradeHandler upgrade;
};

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" marks a parameter
  Handler handler;
  RouteOptions options;
};

class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler handler,
           RouteOptions options = {});
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }

  struct Resolved {
    enum class Kind { route, method_not_allowed, fallback, bad_parameter };
    Kind kind = Kind::fallback;
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // for method_not_allowed: the listed methods
  };
  Resolved resolve(std::string_view method, std::string_view path) const;

  // Resolves `request`, fills its parameters and answers it: the route's
  // handler, the fallback, or the framework's own 405 and 400.
  boost::asio::awaitable<Response> dispatch(Request& request, const Resolved& resolved) const;

 private:
  std::vector<Route> routes_;
  Handler fallback_;
};

// The framework's own answers.
Response method_not_allowed(const std::string& allow);
Response bad_path_parameter();
// A 400 with a plain-text body, as the framework words its rejections of a
// request it cannot read (a path parameter, a query, a multipart head).
Response plain_text_rejection(std::string body);

// Percent-decodes a path segment; none when an escape is malformed or the
// result is not UTF-8.
std::optional<std::string> decode_segment(std::string_view segment);

}  // namespace server::http
