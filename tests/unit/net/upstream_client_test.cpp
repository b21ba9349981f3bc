/*
 * Runs the curl-based upstream client against fake providers on loopback and checks both what the
 * provider received and what the caller got back. Most tests script the provider's replies, build
 * a client on a run time and drive one request at a time through a helper coroutine that posts,
 * sends and reads the body to its end. Connection counters on both sides show whether a connection
 * was reused, replaced or never opened. The guard tests cover three successive barriers: the URL
 * check when a request is created, the judgement of resolved addresses, and the recheck of the
 * address curl is about to connect to. The last tests give the client several loops, or one loop
 * and several requests, to show that neither connections nor request parts leak across.
 */
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/fake_provider.h"
#include "net/net_support.h"
#include "net/run_time.h"
#include "upstream/network/address.h"
#include "upstream/network/client.h"
#include "upstream/network/engine.h"
#include "upstream/network/resolver.h"
#include "upstream/network/url_guard.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::RunTime;
using testing_support::ScriptedReply;
using upstream::network::BodyState;
using upstream::network::Response;
using upstream::network::TransportError;
using upstream::network::TransportErrorKind;
using upstream::network::UpstreamClient;

using SendResult = common::Expected<Response, TransportError>;

// The client runs on the run time's executor, so tests declare the run time first and it is
// destroyed last. The check here is EXPECT because ASSERT cannot be used in a function that
// returns a value.
UpstreamClient make_client(RunTime& rt, bool guard = false, double connect_timeout = 5.0) {
  upstream::network::ClientSettings s;
  s.public_upstreams_only = guard;
  s.connect_timeout_seconds = connect_timeout;
  auto c = UpstreamClient::build(rt.executor(), s);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Sends one POST and reads the whole body.
struct Exchange {
  // Stays 0 when no response head arrived.
  std::uint16_t status = 0;
  std::vector<upstream::network::Header> headers;
  std::string body;
  // Can be set alongside a status and a partial body, when the failure came while reading the
  // body.
  std::optional<TransportError> error;
};

// The client is taken by reference and must outlive the coroutine; the URL, headers and body are
// taken by value and live in its frame. Each failure ends up in `error`, whichever stage it came
// from.
asio::awaitable<Exchange> exchange(const UpstreamClient& client, std::string url,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::string body) {
  Exchange out;
  auto req = client.post(url);
  if (!req) {
    // A URL refused by post() has no transport error of its own, so its safe message is carried as
    // the cause under kind `other`.
    out.error = TransportError{TransportErrorKind::other, 0, req.error().safe_message};
    co_return out;
  }
  // Nothing is checked here: an invalid name or value comes back as an error from send().
  for (const auto& [n, v] : headers) req->header(n, v);
  req->body(std::move(body));
  auto res = co_await std::move(*req).send();
  if (!res) {
    out.error = res.error();
    co_return out;
  }
  out.status = res->status();
  out.headers = res->headers();
  // A chunk result has three outcomes: an error, an empty optional for the end of the body, or
  // data. What was read before an error stays in `body`.
  for (;;) {
    auto chunk = co_await res->read_chunk();
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    out.body += **chunk;
  }
  co_return out;
}

TEST(UpstreamClient, SendsHeadersAndRawBodyExactlyAndReadsTheReply) {
  FakeProvider provider;
  provider.script(ScriptedReply::of(201, "reply body", {{"X-Reply", "1"}, {"x-reply", "2"}}));
  RunTime rt;
  auto client = make_client(rt);
  // The length is given because the leading NUL would otherwise end the string at once. The
  // literal has 15 characters, so 16 takes in its terminator too and the body both starts and ends
  // with a NUL.
  std::string raw("\x00\xff\r\n{not json}\x7f", 16);
  auto r = rt.run(exchange(client, provider.url("/v1/chat?x=1"),
                           {{"Authorization", "Bearer k"}, {"x-b", ""}, {"X-Dup", "a"},
                            {"x-dup", "b"}},
                           raw));
  ASSERT_FALSE(r.error) << r.error->cause;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "reply body");
  ASSERT_EQ(provider.requests().size(), 1u);
  const auto req = provider.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat?x=1");
  EXPECT_EQ(req.body, raw);
  EXPECT_EQ(req.values("authorization"), std::vector<std::string>{"Bearer k"});
  // The header must go out with an empty value. libcurl leaves out a custom header written as a
  // name and colon with nothing after it, so this case needs its own form.
  EXPECT_EQ(req.values("x-b"), std::vector<std::string>{""});
  EXPECT_EQ(req.values("x-dup"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(req.values("accept"), std::vector<std::string>{"*/*"});
  // No form content type, no 100-continue, no user agent of the client's own.
  EXPECT_TRUE(req.values("content-type").empty());
  EXPECT_TRUE(req.values("expect").empty());
  EXPECT_TRUE(req.values("user-agent").empty());
  // Names that differ only in case are kept as separate entries, in the provider's spelling, and
  // not merged or overwritten.
  int replies = 0;
  for (const auto& [n, v] : r.headers) replies += (n == "X-Reply" || n == "x-reply");
  EXPECT_EQ(replies, 2);
}

TEST(UpstreamClient, LargeBodyWithExpectThresholdGoesOutWhole) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  // 3 MiB plus 7 bytes is 3145735 bytes, large enough for libcurl to add "Expect: 100-continue" by
  // default, and not a multiple of a round buffer size, so a lost tail would show in the size.
  std::string big(3 * 1024 * 1024 + 7, 'b');
  auto r = rt.run(exchange(client, provider.url(), {{"content-type", "application/json"}}, big));
  ASSERT_FALSE(r.error) << r.error->cause;
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].body.size(), big.size());
  EXPECT_EQ(provider.requests()[0].values("content-type"),
            std::vector<std::string>{"application/json"});
  EXPECT_TRUE(provider.requests()[0].values("expect").empty());
}

TEST(UpstreamClient, InvalidHeadersFailTheRequestInsteadOfAddingLines) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  // The first three values hold a line break or a control character and the last three names are
  // not valid tokens. Sent as written, the first would put a second header line on the wire.
  struct Case {
    const char* name;
    const char* value;
    const char* cause;
  } cases[] = {
      {"x-a", "v\r\nInjected: 1", "invalid HTTP header value"},
      {"x-a", "v\nx", "invalid HTTP header value"},
      {"x-a", "v\x01", "invalid HTTP header value"},
      {"x a", "v", "invalid HTTP header name"},
      {"x:a", "v", "invalid HTTP header name"},
      {"", "v", "invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    auto r = rt.run(exchange(client, provider.url(), {{c.name, c.value}}, "{}"));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->kind, TransportErrorKind::other);
    EXPECT_EQ(r.error->cause, c.cause);
  }
  // The errors come before any dialling, so the provider never sees a connection.
  EXPECT_EQ(provider.connections(), 0u);
}

TEST(UpstreamClient, RedirectIsNotFollowed) {
  FakeProvider provider;
  // A 307 asks for the same POST to be repeated at the new location. The location is this same
  // provider, so a followed redirect would show up as a second request.
  provider.script(ScriptedReply::of(307, "", {{"Location", provider.url("/elsewhere")}}));
  RunTime rt;
  auto client = make_client(rt);
  auto r = rt.run(exchange(client, provider.url(), {}, "{}"));
  ASSERT_FALSE(r.error) << r.error->cause;
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(UpstreamClient, ReusesOneConnectionForSequentialRequests) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  // Each exchange reads its body to the end before the next starts, which leaves the connection
  // idle and ready for reuse.
  for (int i = 0; i < 4; ++i) {
    auto r = rt.run(exchange(client, provider.url(), {}, "{}"));
    ASSERT_FALSE(r.error) << r.error->cause;
  }
  EXPECT_EQ(provider.requests().size(), 4u);
  EXPECT_EQ(provider.connections(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST(UpstreamClient, RequestLostOnAReusedConnectionIsNotSentAgain) {
  FakeProvider provider;
  // The first reply leaves an open connection behind, so the second request goes out on a reused
  // one. That is the case where libcurl would by itself retry on a fresh connection.
  provider.script(ScriptedReply::of(200, "first"));
  ScriptedReply drop;  // reads the request, then closes without a reply
  drop.close_after = true;
  provider.script(std::move(drop));
  RunTime rt;
  auto client = make_client(rt);
  ASSERT_FALSE(rt.run(exchange(client, provider.url(), {}, "{}")).error);
  auto r = rt.run(exchange(client, provider.url(), {}, "{}"));
  ASSERT_TRUE(r.error);
  // The request went out but no response began, so the kind is `request` and not `connect` or
  // `body`.
  EXPECT_EQ(r.error->kind, TransportErrorKind::request);
  // curl may dial again, but the request never goes out a second time.
  std::this_thread::sleep_for(100ms);
  // One request answered and one lost make two; a resend would make three. The sleep gives such a
  // resend time to arrive.
  EXPECT_EQ(provider.requests().size(), 2u);
}

// The socket of a kept connection stays registered between transfers: one
// the provider closed while idle is dropped, and its number, which the next
// socket is likely to get, serves that socket.
TEST(UpstreamClient, AConnectionTheProviderClosedWhileIdleIsReplaced) {
  FakeProvider provider;
  auto closing = ScriptedReply::of(200, "first");
  closing.close_after = true;
  provider.script(std::move(closing));
  provider.script(ScriptedReply::of(200, "second"));
  provider.script(ScriptedReply::of(200, "third"));
  RunTime rt;
  auto client = make_client(rt);
  for (const char* expected : {"first", "second", "third"}) {
    auto r = rt.run(exchange(client, provider.url(), {}, "{}"));
    ASSERT_FALSE(r.error) << expected << ": " << r.error->cause;
    EXPECT_EQ(r.body, expected);
    // Leaves the provider time to close before the next request.
    std::this_thread::sleep_for(20ms);
  }
  // "first" uses up one connection; "second" opens another, which "third" then reuses.
  EXPECT_EQ(provider.connections(), 2u);
  EXPECT_EQ(client.connections_opened(), 2u);
}

TEST(UpstreamClient, BodyCutShortIsABodyReadFailure) {
  FakeProvider provider;
  auto reply = ScriptedReply::of(200, "");
  // The raw reply replaces the one made by the helper so that the length can be wrong: it
  // announces 100 bytes, delivers the 7 of "partial" and then closes.
  reply.steps[0].bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  reply.close_after = true;
  provider.script(std::move(reply));
  RunTime rt;
  auto client = make_client(rt);
  auto r = rt.run(exchange(client, provider.url(), {}, "{}"));
  // The head and the bytes that did arrive are still handed over; only the end of the body is
  // reported as failed.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, TransportErrorKind::body);
}

TEST(UpstreamClient, StreamsLargeBodiesThroughASlowReader) {
  FakeProvider provider;
  std::string payload;
  // Counting numbers instead of one repeated byte make a lost, repeated or swapped chunk change
  // the content and not just the length.
  for (int i = 0; payload.size() < 6 * 1024 * 1024; ++i) payload += std::to_string(i) + ",";
  provider.script(ScriptedReply::of(200, payload));
  RunTime rt;
  auto client = make_client(rt);
  // The coroutine reaches its captures through the lambda object. That object is a temporary,
  // which lives until the end of this full expression and so until run() has returned.
  auto body = rt.run([&]() -> asio::awaitable<std::string> {
    auto req = client.post(provider.url());
    auto res = co_await std::move(*req).send();
    if (!res) co_return "send failed";
    std::string out;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Stall first, so the provider runs into the paused transfer.
    t.expires_after(200ms);
    co_await t.async_wait(asio::use_awaitable);
    for (;;) {
      std::string chunk;
      TransportError err;
      // try_take() does not wait: `data` fills the chunk, `pending` means nothing has arrived yet
      // and wait_body() must be awaited, and any other state ends the loop. A failure therefore
      // shows up below as a body that is too short.
      BodyState st = res->try_take(chunk, err);
      if (st == BodyState::data) {
        // The bound is 192 KiB, or 196608 bytes. It holds for the first chunk after the stall too,
        // so a transfer of over 6 MiB must not pile up in memory while nobody reads.
        EXPECT_LE(chunk.size(), 128u * 1024 + 64 * 1024);
        out += chunk;
      } else if (st == BodyState::pending) {
        co_await res->wait_body();
      } else {
        break;
      }
    }
    co_return out;
  }());
  EXPECT_EQ(body.size(), payload.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of payload.
  EXPECT_TRUE(body == payload);
}

TEST(UpstreamClient, CancelledHeadWaitFreesTheTransferAtOnce) {
  FakeProvider provider;
  provider.script(ScriptedReply::never());
  RunTime rt;
  auto client = make_client(rt);
  using namespace boost::asio::experimental::awaitable_operators;
  auto started = std::chrono::steady_clock::now();
  bool timed_out = rt.run([&]() -> asio::awaitable<bool> {
    auto req = client.post(provider.url());
    asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
    // The request is a parameter and not a capture, so it is owned by the coroutine's own frame
    // for as long as the send is running.
    auto send = [](upstream::network::PendingRequest r) -> asio::awaitable<std::optional<SendResult>> {
      co_return co_await std::move(r).send();
    };
    // Whichever side finishes first cancels the other. The send has index 0 and the timer index 1,
    // so index 1 means that the wait for the head was cancelled. With as_tuple the timer hands
    // back its error code as a value instead of throwing.
    auto r = co_await (send(std::move(*req)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  // The provider never answers, so returning well within this limit shows that cancelling did not
  // wait for a reply. It is also below the client's connect timeout of 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The provider sees the connection go away.
  EXPECT_TRUE(provider.wait_closed(1, 2s));
}

TEST(UpstreamClient, ConnectionRefusedIsAConnectFailure) {
  // The inner scope destroys the provider and keeps only its port number, which leaves a port that
  // was free to bind a moment ago and has no listener now.
  std::uint16_t port;
  {
    FakeProvider gone;
    port = gone.port();
  }
  RunTime rt;
  auto client = make_client(rt);
  auto r = rt.run(exchange(client, "http://127.0.0.1:" + std::to_string(port) + "/x", {}, "{}"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, TransportErrorKind::connect);
  EXPECT_EQ(upstream::network::kind_text(r.error->kind), "connect failed");
}

TEST(UpstreamClient, UnparseableUrlWithGuardOffFailsWhenSent) {
  RunTime rt;
  auto client = make_client(rt);
  // exchange() reports a refused post() and a failed send() in the same field, so this checks only
  // that an error comes out. The second URL has a valid form but a scheme other than HTTP.
  auto r = rt.run(exchange(client, "not a url", {}, "{}"));
  ASSERT_TRUE(r.error);
  auto file = rt.run(exchange(client, "file:///etc/hostname", {}, "{}"));
  ASSERT_TRUE(file.error);
}

// Environment variables of one test, restored afterwards.
class ScopedEnv {
 public:
  // Saves and clears all eight proxy variables before setting the given ones, so settings of the
  // machine running the tests cannot leak in. Only these eight are restored, so `vars` should name
  // no others. Tests create this object before the run time and the client, which are then gone
  // when the old values return.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      // The value is copied because the pointer from getenv() may no longer be valid once the
      // variable is changed.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [n, v] : vars) ::setenv(n, v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

 private:
  // nullopt marks a variable that was not set, which must be unset again; a variable set to an
  // empty string is restored as empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(UpstreamClient, ProxyVariablesApplyWithTheGuardOff) {
  FakeProvider target;
  FakeProvider proxy;
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // A new run time and client are made in each round, after the variable is set. libcurl reads
  // only the lower-case http_proxy from the environment, so the HTTP_PROXY round needs the
  // client's own handling.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
    ScopedEnv env({{var, proxy_url}});
    RunTime rt;
    auto client = make_client(rt);
    auto r = rt.run(exchange(client, target.url("/v1/p"), {}, "{}"));
    ASSERT_FALSE(r.error) << var << ": " << r.error->cause;
  }
  ASSERT_EQ(proxy.requests().size(), 3u);
  // A request sent through an HTTP proxy carries the whole URL as its target and not just the
  // path, which is how the proxy learns where it should go.
  for (const auto& req : proxy.requests()) EXPECT_EQ(req.target, target.url("/v1/p"));
  EXPECT_EQ(target.requests().size(), 0u);

  // NO_PROXY wins over HTTP_PROXY for a listed host: the target gets its first request and the
  // proxy's count stays at 3.
  ScopedEnv env({{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}});
  RunTime rt;
  auto client = make_client(rt);
  ASSERT_FALSE(rt.run(exchange(client, target.url("/v1/p"), {}, "{}")).error);
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 3u);
}

TEST(UpstreamClientGuard, RefusesUrlsByTheRules) {
  RunTime rt;
  auto client = make_client(rt, true);
  const char* refused[] = {
      "http://8.8.8.8/v1",       "https://user@example.com/",   "https://user:pw@example.com/",
      "https://:pw@example.com/", "https://example.com/#",       "https://example.com/#frag",
      "https://example.com:0/",  "https://exa mple.com/",       "https://example.com/\ta",
      "https://example.com/\na", "https://example.com\\@evil/", "https://example.com/\x7f",
      "https://10.1.2.3/",       "https://127.0.0.1/",          "https://100.64.0.1/",
      "https://[::1]/",          "https://[fe80::1]/",          "https://[::ffff:8.8.8.8]/",
      "https://0x7f.1/",         "https://2130706433/",         "https://%31%32%37.0.0.1/",
      "https://192.0.2.1/",      "https://192.0.0.1/",          "https://198.19.0.1/",
      "https://[2001:db8::1]/",  "https:example.com",           "ftp://example.com/",
      // Hosts the client's parser leaves as names, though they are numbers.
      "https://127.0.0.1.:443/", "https://%32130706433/",       "https://\uff12130706433/",
      "https://2130706433\u034f/", "https://0x7f.0.0.1./",      "https://0x/",
      // Hosts that end in a number but are no IPv4 address.
      "https://1.2.3.256/",      "https://example.09/",         "https://1.2.3.4.5/",
  };
  for (const char* url : refused) {
    // The refusal comes from post() itself, so no request exists that could be sent.
    auto r = client.post(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().failure_class, errors::FailureClass::transport);
    EXPECT_EQ(r.error().safe_message,
              "provider endpoint is not allowed; configure a public HTTPS endpoint");
    // Another deployment may have a valid endpoint, while trying this one again would meet the
    // same refusal.
    EXPECT_TRUE(r.error().failover_eligible);
    EXPECT_FALSE(r.error().retryable_same_deployment);
    EXPECT_FALSE(r.error().provider_detail.has_value());
  }
  const char* allowed[] = {
      "https://8.8.8.8/v1",     "HTTPS://api.example.com/v1", "https://[2606:4700::1111]/",
      "https://192.0.1.1/",     "https://198.20.0.1/",        "https://example.com:443/",
      "https://example.com:8443/x?q=1", "https://bücher.example/v1",
  };
  for (const char* url : allowed) EXPECT_TRUE(client.post(url).has_value()) << url;
}

TEST(UpstreamClientGuard, TheClientIsHandedTheHostThatWasJudged) {
  // The URL is rewritten with the judged host, so curl cannot read the original spelling as a
  // different one. In 0x8.010.0x0808 the parts are hex 8, octal 8 and hex 0808, and the last fills
  // the two remaining bytes: 8.8.8.8. An explicit port is kept, even 443, while a trailing dot and
  // empty credentials are dropped.
  struct Case {
    const char* text;
    const char* host;
    const char* url;
  } cases[] = {
      {"https://bücher.example/v1", "xn--bcher-kva.example", "https://xn--bcher-kva.example/v1"},
      // 134744072 is 8.8.8.8.
      {"https://8.8.8.8.:443/v1", "8.8.8.8", "https://8.8.8.8:443/v1"},
      {"https://%3134744072/", "8.8.8.8", "https://8.8.8.8/"},
      {"https://\uff11\uff134744072/", "8.8.8.8", "https://8.8.8.8/"},
      {"https://134744072\u034f/v1", "8.8.8.8", "https://8.8.8.8/v1"},
      {"https://0x8.010.0x0808/", "8.8.8.8", "https://8.8.8.8/"},
      // Empty credentials would be sent as an Authorization header.
      {"https://@api.example.com/v1", "api.example.com", "https://api.example.com/v1"},
      {"https://:@api.example.com/v1", "api.example.com", "https://api.example.com/v1"},
  };
  for (const Case& c : cases) {
    auto p = upstream::network::check_url(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->url, c.url) << c.text;
  }
}

TEST(UpstreamClient, EmptyCredentialsSendNoAuthorization) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  const std::string authority = "127.0.0.1:" + std::to_string(provider.port());
  for (const std::string& url : {"http://@" + authority + "/v1", "http://:@" + authority + "/v1"}) {
    auto r = rt.run(exchange(client, url, {}, "{}"));
    ASSERT_FALSE(r.error) << url << ": " << r.error->cause;
  }
  auto named = rt.run(exchange(client, "http://u:p@" + authority + "/v1", {}, "{}"));
  ASSERT_FALSE(named.error);
  ASSERT_EQ(provider.requests().size(), 3u);
  EXPECT_TRUE(provider.requests()[0].values("authorization").empty());
  EXPECT_TRUE(provider.requests()[1].values("authorization").empty());
  // Credentials that are written still reach the provider with the guard off.
  EXPECT_EQ(provider.requests()[2].values("authorization"), std::vector<std::string>{"Basic dTpw"});
}

TEST(UpstreamClient, FramingHeadersOfCallersAreDropped) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  // The first four describe the connection or the message framing and must come from curl; only
  // x-kept may pass. If the caller's length of 3 went out with the 7-byte body, the provider would
  // take the remaining 4 bytes for the start of the next request.
  const std::vector<std::pair<std::string, std::string>> framing = {
      {"Content-Length", "3"}, {"transfer-encoding", "chunked"}, {"HOST", "evil.example"},
      {"Connection", "close"}, {"x-kept", "1"}};
  // The bodies are 7 and 8 bytes long, so a length left over from the first request would break
  // the second.
  for (const std::string body : {R"({"a":1})", R"({"b":22})"}) {
    auto r = rt.run(exchange(client, provider.url(), framing, body));
    ASSERT_FALSE(r.error) << r.error->cause;
    EXPECT_EQ(r.body, "ok");
  }
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.body, R"({"a":1})");
  EXPECT_EQ(first.values("content-length"), std::vector<std::string>{"7"});
  EXPECT_EQ(first.values("host"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(provider.port())});
  EXPECT_TRUE(first.values("transfer-encoding").empty());
  EXPECT_TRUE(first.values("connection").empty());
  EXPECT_EQ(first.values("x-kept"), std::vector<std::string>{"1"});
  // The pooled connection still frames the next request.
  EXPECT_EQ(requests[1].body, R"({"b":22})");
  // Also shows that the caller's "Connection: close" had no effect on the pooled connection.
  EXPECT_EQ(provider.connections(), 1u);
}

TEST(UpstreamClientGuard, NamesResolvingToLoopbackFailAtConnectWithoutAConnection) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt, true);
  // The URL names a host and not an address, so post() accepts it. The refusal comes once the name
  // has been resolved, and before a socket is opened.
  auto r = rt.run(exchange(client, "https://localhost:" + std::to_string(provider.port()) + "/v1",
                           {}, "{}"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, TransportErrorKind::connect);
  EXPECT_EQ(r.error->cause, "provider DNS must resolve only to public addresses");
  EXPECT_EQ(provider.connections(), 0u);
  EXPECT_EQ(client.connections_opened(), 0u);
}

TEST(UpstreamClientGuard, PlainHttpToLoopbackIsRefusedWhileTheGuardOffUsesIt) {
  FakeProvider provider;
  RunTime rt;
  auto guarded = make_client(rt, true);
  // The same URL serves both clients, so the guard setting alone makes the difference. The single
  // request counted at the end is the one from the open client.
  EXPECT_FALSE(guarded.post(provider.url()).has_value());
  auto open = make_client(rt, false);
  ASSERT_FALSE(rt.run(exchange(open, provider.url(), {}, "{}")).error);
  EXPECT_EQ(provider.requests().size(), 1u);
}

// One exchange run straight on a guard-on engine, as the client hands it
// over once the URL and the name passed their checks: what is left to judge
// is what curl itself connects to.
struct GuardedEngine {
  explicit GuardedEngine(RunTime& rt) : rt_(rt) {
    upstream::network::EngineSettings s;
    s.connect_timeout = 2s;
    s.public_only = true;
    s.blocking = upstream::network::default_blocking_executor();
    engine = std::move(*upstream::network::Engine::create(rt.executor(), std::move(s)));
  }

  // The error of an exchange to `url`, its host pinned to `pin`; none when
  // a response head arrived.
  std::optional<TransportError> run(const std::string& url, const std::string& pin) {
    // Shared between this function, the coroutine and the engine that runs the transfer.
    auto x = std::make_shared<upstream::network::Exchange>(rt_.executor());
    x->url = url;
    x->guard = true;
    x->connect_timeout = 2s;
    x->body = "{}";
    // A pin has the form of libcurl's resolve entries, host:port:address, and makes curl use that
    // address without a DNS lookup. It is left out for URLs that already hold a literal address.
    if (!pin.empty()) x->resolve.push_back(pin);
    // The lambda captures nothing and takes both pointers as parameters, so the coroutine frame
    // holds its own references and does not depend on the temporary lambda.
    return rt_.run([](std::shared_ptr<upstream::network::Engine> e,
                      std::shared_ptr<upstream::network::Exchange> x)
                       -> asio::awaitable<std::optional<TransportError>> {
      // Created before start() and held until the coroutine returns, so it covers the whole
      // transfer on either way out.
      upstream::network::ExchangeLease lease(e, x);
      e->start(x);
      for (;;) {
        {
          std::lock_guard lock(x->mu);
          // Looked at before the error, so an exchange whose head arrived counts as connected even
          // if it failed later.
          if (x->head_done) co_return std::nullopt;
          if (x->error) co_return *x->error;
        }
        // The signal only says that something changed, so the loop goes back and reads the state
        // again.
        co_await x->signal.async_receive(asio::use_awaitable);
      }
    }(engine, x));
  }

  // A reference, so the run time must outlive this object.
  RunTime& rt_;
  std::shared_ptr<upstream::network::Engine> engine;
};

TEST(UpstreamClientGuard, ConnectRechecksEveryAddressCurlIsAboutToUse) {
  FakeProvider provider;
  RunTime rt;
  GuardedEngine guarded(rt);
  const std::string port = std::to_string(provider.port());
  // A name that now resolves elsewhere than when it was judged, and literals
  // that reach the connect step unjudged.
  const std::pair<std::string, std::string> cases[] = {
      {"https://rebound.example:" + port + "/v1", "rebound.example:" + port + ":127.0.0.1"},
      {"https://rebound.example:" + port + "/v1", "rebound.example:" + port + ":[::ffff:127.0.0.1]"},
      {"https://127.0.0.1:" + port + "/v1", ""},
  };
  for (const auto& [url, pin] : cases) {
    auto error = guarded.run(url, pin);
    ASSERT_TRUE(error) << url << " " << pin;
    EXPECT_EQ(error->kind, TransportErrorKind::connect);
    EXPECT_EQ(error->cause, "provider DNS must resolve only to public addresses");
  }
  EXPECT_EQ(provider.connections(), 0u);
  // Zero sockets shows that the address was refused before a socket was opened for it, not after a
  // failed connection.
  EXPECT_EQ(guarded.engine->sockets_opened(), 0u);
}

TEST(UpstreamClientGuard, ProxyEnvironmentIsIgnored) {
  FakeProvider target;
  // Any proxy would be refused at connect like the target, so the proxy
  // named here is one curl cannot use at all: trying it fails with its own
  // message, while going straight to the target fails the address check.
  ScopedEnv env({{"https_proxy", "gopher://127.0.0.1:9"},
                 {"HTTPS_PROXY", "gopher://127.0.0.1:9"},
                 {"all_proxy", "gopher://127.0.0.1:9"},
                 {"ALL_PROXY", "gopher://127.0.0.1:9"}});
  RunTime rt;
  GuardedEngine guarded(rt);
  const std::string port = std::to_string(target.port());
  // The pin sends the invented name to loopback without DNS, so a direct attempt is certain to
  // reach the address check and give its message.
  auto error = guarded.run("https://api.example:" + port + "/v1", "api.example:" + port + ":127.0.0.1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->cause, "provider DNS must resolve only to public addresses");
}

TEST(PublicAddress, JudgesTheReservedBlocks) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},        {"1.1.1.1", true},          {"0.1.2.3", false},
      {"10.0.0.5", false},      {"100.63.255.255", true},   {"100.64.0.1", false},
      {"100.127.255.255", false}, {"127.0.0.1", false},     {"169.254.1.1", false},
      {"172.15.255.255", true}, {"172.16.0.1", false},      {"172.31.255.255", false},
      {"172.32.0.0", true},     {"192.0.0.1", false},       {"192.0.1.1", true},
      {"192.0.2.1", false},     {"192.88.99.1", false},     {"192.168.1.1", false},
      {"198.17.255.255", true}, {"198.18.0.1", false},      {"198.19.0.1", false},
      {"198.20.0.1", true},     {"198.51.100.1", false},    {"203.0.113.1", false},
      {"223.255.255.255", true}, {"224.0.0.1", false},      {"255.255.255.255", false},
      {"2606:4700::1111", true}, {"2a00:1450::1", true},    {"::1", false},
      {"::", false},            {"fe80::1", false},         {"fc00::1", false},
      {"ff02::1", false},       {"::ffff:8.8.8.8", false},  {"::8.8.8.8", false},
      {"2001::1", false},       {"2001:1ff::1", false},     {"2001:200::1", true},
      {"2001:db8::1", false},   {"2002::1", false},         {"3fff::1", false},
      {"3fff:1000::1", true},   {"4000::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upstream::network::public_address(boost::asio::ip::make_address(c.address)),
              c.is_public)
        << c.address;
  }
}

TEST(PublicResolver, RefusesANameWithAnyNonPublicAddressOrNone) {
  using upstream::network::Addresses;
  using upstream::network::PublicResolver;
  auto a = [](const char* s) { return boost::asio::ip::make_address(s); };
  auto ok = PublicResolver::judge(Addresses{a("8.8.8.8"), a("2606:4700::1111")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
  // One private address spoils the whole answer, even next to a public one, since the connection
  // might use either. The empty list is a case of its own: a bare "all are public" test would
  // accept it.
  for (const Addresses& bad : {Addresses{a("10.0.0.5")}, Addresses{a("8.8.8.8"), a("10.0.0.5")},
                               Addresses{}}) {
    auto r = PublicResolver::judge(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::make_error_code(std::errc::permission_denied));
    // The same text as the cause of a refusal at connect, so callers see one message for both
    // checks.
    EXPECT_EQ(r.error().message, "provider DNS must resolve only to public addresses");
  }
}

// Built on a run time's loops, the client sends each request through the
// engine of the loop it runs on: a loop reuses its own idle connection and
// never one that another loop opened.
TEST(UpstreamClient, EachLoopHasItsOwnEngineAndConnections) {
  FakeProvider provider;
  for (int i = 0; i < 3; ++i) provider.script(ScriptedReply::of(200, "ok"));
  testing_support::TestRuntime rt(2);
  auto built = UpstreamClient::build(
      std::vector<asio::any_io_executor>{rt.loop(0).executor(), rt.loop(1).executor()}, {});
  ASSERT_TRUE(built);
  const UpstreamClient& client = *built;
  // get() blocks the test's thread until the exchange is over, so requests on different loops
  // never overlap and the connection count does not depend on timing.
  auto on_loop = [&](std::size_t i) {
    return asio::co_spawn(rt.loop(i).context(), exchange(client, provider.url(), {}, "x"),
                          asio::use_future)
        .get();
  };
  // Loop 0 opens a connection, loop 1 must open its own, and the return to loop 0 reuses the
  // first. That makes two; a pool shared by the loops would give one, and no reuse at all three.
  for (std::size_t loop : {0u, 1u, 0u}) {
    auto r = on_loop(loop);
    ASSERT_FALSE(r.error) << r.error->cause;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(client.connections_opened(), 2u);
}

// A loop's engine runs transfers one after another on the handles of
// finished ones: nothing of an earlier request (its method, headers or body)
// may reach a later one.
TEST(UpstreamClient, SuccessiveRequestsOnOneLoopCarryOnlyTheirOwnParts) {
  struct Step {
    bool patch;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Each step leaves out something that an earlier one had: the second drops the headers and the
  // PATCH method, the third has an empty body after a filled one, and the fourth returns to PATCH
  // without the x-shared header of the third.
  const std::vector<Step> steps = {
      {true, {{"x-first", "1"}, {"x-shared", "a"}}, "first body"},
      {false, {}, "second"},
      {false, {{"x-shared", "c"}}, ""},
      {true, {}, "fourth"},
  };
  FakeProvider provider;
  for (std::size_t i = 0; i < steps.size(); ++i) provider.script(ScriptedReply::of(200, "r" + std::to_string(i)));
  testing_support::TestRuntime rt(1);
  auto built = UpstreamClient::build(std::vector<asio::any_io_executor>{rt.loop(0).executor()}, {});
  ASSERT_TRUE(built);
  const UpstreamClient& client = *built;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Errors are returned as text in place of the body, so the comparison with "r0", "r1" and so
    // on fails and shows the cause. The lambda and the step it refers to outlive the coroutine
    // because get() waits for it.
    auto send = [&]() -> asio::awaitable<std::string> {
      auto req = step.patch ? client.patch(provider.url("/v1/s")) : client.post(provider.url("/v1/s"));
      if (!req) co_return "not built";
      for (const auto& [n, v] : step.headers) req->header(n, v);
      req->body(step.body);
      auto res = co_await std::move(*req).send();
      if (!res) co_return res.error().cause;
      std::string body;
      for (;;) {
        auto chunk = co_await res->read_chunk();
        if (!chunk) co_return chunk.error().cause;
        if (!*chunk) co_return body;
        body += **chunk;
      }
    };
    EXPECT_EQ(asio::co_spawn(rt.loop(0).context(), send(), asio::use_future).get(), "r" + std::to_string(i));
  }
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, steps[i].patch ? "PATCH" : "POST");
    EXPECT_EQ(requests[i].body, steps[i].body);
    for (const char* name : {"x-first", "x-shared"}) {
      // The expected values come from the step's own headers. A header the step does not set gives
      // an empty list, so one left over from an earlier request fails the comparison.
      std::vector<std::string> sent;
      for (const auto& [n, v] : steps[i].headers) {
        if (n == name) sent.push_back(v);
      }
      EXPECT_EQ(requests[i].values(name), sent) << name;
    }
  }
  // All four requests shared one connection, so the change of method and the empty body did not
  // cost a new one.
  EXPECT_EQ(client.connections_opened(), 1u);
}

}  // namespace
