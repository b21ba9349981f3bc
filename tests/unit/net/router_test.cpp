// Routing by method and path with parameters.

#include <gtest/gtest.h>

#include "server/http/router.h"

namespace {

using server::http::Router;
using Kind = Router::Resolved::Kind;

Router table() {
  Router r;
  auto h = [](server::http::Request&) -> boost::asio::awaitable<server::http::Response> {
    co_return server::http::Response{};
  };
  r.add("GET", "/v1/models", h);
  r.add("GET", "/v1/models/{model_id}", h);
  r.add("POST", "/v1/batches/{batch_id}/cancel", h);
  r.add("GET", "/v1/batches", h);
  r.add("POST", "/v1/batches", h);
  return r;
}

TEST(Router, ResolvesRoutesParametersAndMethodMismatches) {
  Router r = table();
  struct Case {
    const char* method;
    const char* path;
    Kind kind;
    std::string detail;  // the parameter, or the allow header
  } cases[] = {
      {"GET", "/v1/models", Kind::route, ""},
      {"GET", "/v1/models/gpt%2D4%20o", Kind::route, "gpt-4 o"},
      {"POST", "/v1/batches/b1/cancel", Kind::route, "b1"},
      {"POST", "/v1/models", Kind::method_not_allowed, "GET"},
      {"DELETE", "/v1/batches", Kind::method_not_allowed, "GET, POST"},
      {"GET", "/v1/models/", Kind::fallback, ""},
      {"GET", "/v1/models/a/b", Kind::fallback, ""},
      {"GET", "/v2/models", Kind::fallback, ""},
      {"GET", "", Kind::fallback, ""},
      {"GET", "/v1/models/%ff", Kind::bad_parameter, ""},
      {"GET", "/v1/models/%4", Kind::bad_parameter, ""},
      {"GET", "/v1/models/%zz", Kind::bad_parameter, ""},
  };
  for (const Case& c : cases) {
    auto res = r.resolve(c.method, c.path);
    EXPECT_EQ(res.kind, c.kind) << c.method << " " << c.path;
    if (c.kind == Kind::route && !c.detail.empty()) {
      ASSERT_EQ(res.params.size(), 1u);
      EXPECT_EQ(res.params[0].second, c.detail);
    }
    if (c.kind == Kind::method_not_allowed) {
      EXPECT_EQ(res.allow, c.detail);
    }
  }
}

}  // namespace
