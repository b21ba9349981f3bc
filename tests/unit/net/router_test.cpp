// Routing by method and path with parameters.

#include <gtest/gtest.h>

#include "net/net_support.h"
#include "server/http/router.h"
#include "gateway/routes.h"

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

// The route table counts a request to a serving route once, as it is
// dispatched (the idle reclaim's sign of work), whatever becomes of it; the
// probes and the metrics are not work.
TEST(RouteTable, CountsServedRequestsWhereItDispatches) {
  testing_support::TestRuntime rt;
  server::AppState state;
  state.served_count = std::make_shared<server::Counter>(0);
  const auto routes = gateway::build_routes(state, false);
  const auto served_after = [&](const char* method, const char* path) {
    server::http::Request request;
    request.method = method;
    request.path = path;
    const auto resolved = routes->resolve(request.method, request.path);
    rt.run([&] { return routes->dispatch(request, resolved); });
    return state.served_count->load();
  };
  // A chat request with no body is refused at once, and counted once.
  EXPECT_EQ(served_after("POST", "/v1/chat/completions"), 1u);
  EXPECT_EQ(served_after("POST", "/v1/embeddings"), 2u);
  EXPECT_EQ(served_after("GET", "/v1/responses"), 3u);
  EXPECT_EQ(served_after("GET", "/v2/unknown"), 4u);
  EXPECT_EQ(served_after("GET", "/health/live"), 4u);
  EXPECT_EQ(served_after("GET", "/metrics.json"), 4u);
}

}  // namespace
