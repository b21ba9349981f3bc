// The HTTP layer end to end over real sockets, HTTP/1.1 and HTTP/2 by prior
// knowledge: routing, body limits, streamed bodies with back-pressure, a
// client leaving, the WebSocket upgrade hook and the graceful stop.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "metrics/metrics.h"
#include "net/h2_test_client.h"
#include "net/net_support.h"
#include "replay/store/store.h"
#include "respond/cached.h"
#include "respond/respond.h"
#include "runtime/event.h"
#include "runtime/runtime.h"
#include "server/http/listener.h"
#include "server/http/upgrade.h"
#include "support/diag_capture.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using server::http::BodyChunk;
using server::http::BodySender;
using server::http::Request;
using server::http::Response;
using testing_support::sleep_ms;

struct Observed {
  std::atomic<int> produced{0};
  std::atomic<bool> producer_refused{false};
  std::atomic<bool> client_gone_seen{false};
  std::atomic<bool> handler_started{false};
  std::atomic<bool> handler_cancelled{false};
  std::atomic<bool> handler_finished{false};
};

net::awaitable<void> produce(Observed& seen, BodySender tx, int count, std::size_t size,
                             std::chrono::steady_clock::time_point deadline) {
  for (int i = 0; count == 0 || i < count; ++i) {
    std::string chunk = "chunk-" + std::to_string(i) + "\n";
    if (size > chunk.size()) chunk.insert(0, size - chunk.size(), '.');
    if (!co_await tx.send(BodyChunk(std::move(chunk)), deadline)) {
      seen.client_gone_seen = tx.is_closed();
      seen.producer_refused = true;
      co_return;
    }
    ++seen.produced;
  }
}

// A streamed response whose producer runs as a task of its own.
net::awaitable<Response> streamed(Observed& seen, int count, std::size_t size,
                                  std::chrono::steady_clock::duration budget) {
  auto [tx, rx] = server::http::make_body_channel();
  auto ex = co_await net::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + budget;
  net::co_spawn(net::make_strand(ex), produce(seen, tx, count, size, deadline), net::detached);
  Response r;
  r.headers.push_back({"content-type", "text/event-stream; charset=utf-8"});
  r.stream = rx;
  co_return r;
}

// A stored answer of several slices, its bytes not all alike.
const replay::SharedResponse& stored_answer() {
  static const replay::SharedResponse stored = [] {
    replay::CachedResponse c{"application/json", {{"x-request-id", "r1"}}, std::string(200'000, 's'), 200};
    for (std::size_t i = 0; i < c.body.size(); i += 997) c.body[i] = static_cast<char>('a' + i % 26);
    return std::make_shared<const replay::CachedResponse>(std::move(c));
  }();
  return stored;
}

// Tells a handler unwound before it was done.
struct CancelSeen {
  Observed& seen;
  bool done = false;
  ~CancelSeen() {
    if (!done) seen.handler_cancelled = true;
  }
};

std::shared_ptr<server::http::Router> test_routes(Observed& seen) {
  auto router = std::make_shared<server::http::Router>();
  router->add("GET", "/echo/{name}", [](Request& r) -> net::awaitable<Response> {
    boost::json::object o;
    o["name"] = *r.param("name");
    o["http2"] = r.protocol == server::http::Protocol::http2;
    o["local"] = r.peer_is_local;
    o["query"] = r.query;
    co_return respond::json_response(200, o);
  });
  // Where the request ran: its loop, and whether it stayed on one thread
  // across a wait.
  router->add("GET", "/loop", [](Request&) -> net::awaitable<Response> {
    runtime::Loop* before = runtime::current_loop();
    auto thread = std::this_thread::get_id();
    co_await sleep_ms(2);
    bool same = runtime::current_loop() == before && std::this_thread::get_id() == thread;
    co_return respond::json_response(
        200, boost::json::object{{"loop", before ? static_cast<std::int64_t>(before->index()) : -1},
                                 {"same", same}});
  });
  router->add("POST", "/echo/{name}", [](Request&) -> net::awaitable<Response> {
    co_return respond::json_response(201, boost::json::object{});
  });
  router->add("POST", "/body", [](Request& r) -> net::awaitable<Response> {
    auto body = co_await respond::read_body(r);
    if (!body) co_return respond::error_response(body.error());
    co_return respond::json_response(200, boost::json::object{{"size", body->size()}});
  });
  // Reads the body and holds it for a while before answering.
  router->add("POST", "/hold", [](Request& r) -> net::awaitable<Response> {
    auto body = co_await respond::read_body(r);
    if (!body) co_return respond::error_response(body.error());
    co_await sleep_ms(1500);
    co_return respond::json_response(200, boost::json::object{{"size", body->size()}});
  });
  // The room the body reader left in the string it returned.
  router->add("POST", "/room", [](Request& r) -> net::awaitable<Response> {
    auto body = co_await server::http::read_all(*r.body, 1 << 20);
    if (!body) co_return respond::json_response(413, boost::json::object{});
    co_return respond::json_response(200, boost::json::object{{"size", body->size()},
                                                              {"spare", body->capacity() - body->size()}});
  });
  router->add(
      "POST", "/small",
      [](Request& r) -> net::awaitable<Response> {
        auto body = co_await server::http::read_all(*r.body, 1 << 20);
        if (!body) co_return respond::json_response(413, boost::json::object{});
        co_return respond::json_response(200, boost::json::object{{"body", *body}});
      },
      server::http::RouteOptions{10, {}});
  router->add("GET", "/stream", [&seen](Request&) { return streamed(seen, 100, 0, 10s); });
  // A whole answer of as many MiB as the query says.
  router->add("GET", "/large", [](Request& r) -> net::awaitable<Response> {
    Response out;
    out.headers.push_back({"content-type", "text/plain"});
    out.body.assign(std::stoul(r.query) << 20, 'w');
    co_return out;
  });
  // A body whose chunks are all queued, and which has ended, before its head
  // is written; `?length` declares its length.
  router->add("GET", "/queued", [](Request& r) -> net::awaitable<Response> {
    auto [tx, rx] = server::http::make_body_channel();
    Response out;
    out.headers.push_back({"content-type", "text/plain"});
    out.stream = rx;
    std::uint64_t total = 0;
    for (std::string chunk : {std::string("abc"), std::string(), std::string(5000, 'x'), std::string("de")}) {
      total += chunk.size();
      tx.try_send(BodyChunk(std::move(chunk)));
    }
    if (r.query == "length") out.stream_length = total;
    co_return out;
  });
  // One stored answer read in place, and the same answer as a whole body.
  router->add("GET", "/stored", [](Request&) -> net::awaitable<Response> {
    co_return respond::cached_response(stored_answer());
  });
  router->add("GET", "/whole", [](Request&) -> net::awaitable<Response> {
    Response out;
    out.headers = {{"content-type", "application/json"}, {"x-request-id", "r1"}};
    out.body = stored_answer()->body;
    co_return out;
  });
  // A stream of as many 64 KiB chunks as the query says.
  router->add("GET", "/chunks", [&seen](Request& r) { return streamed(seen, std::stoi(r.query), 65536, 30s); });
  router->add("GET", "/flood", [&seen](Request&) { return streamed(seen, 0, 65536, 1s); });
  router->add("GET", "/firehose", [&seen](Request&) { return streamed(seen, 0, 65536, 30s); });
  router->add("GET", "/forever", [&seen](Request&) -> net::awaitable<Response> {
    return streamed(seen, 0, 0, 60s);
  });
  router->add("GET", "/slow", [&seen](Request&) -> net::awaitable<Response> {
    CancelSeen guard{seen};
    seen.handler_started = true;
    co_await sleep_ms(1000);
    guard.done = true;
    seen.handler_finished = true;
    co_return respond::json_response(200, boost::json::object{});
  });
  // A whole answer of 1 MiB gathered for as many ms as the query says.
  router->add("GET", "/late", [&seen](Request& r) -> net::awaitable<Response> {
    CancelSeen guard{seen};
    co_await sleep_ms(std::stoi(r.query));
    guard.done = true;
    Response out;
    out.headers.push_back({"content-type", "text/plain"});
    out.body.assign(1u << 20, 'l');
    co_return out;
  });
  server::http::RouteOptions ws;
  ws.upgrade = [](Request&, std::unique_ptr<server::http::UpgradedStream> up) -> net::awaitable<void> {
    beast::websocket::stream<beast::tcp_stream> socket(std::move(up->stream));
    co_await socket.async_accept(up->request, net::use_awaitable);
    beast::flat_buffer buffer;
    co_await socket.async_read(buffer, net::use_awaitable);
    socket.text(true);
    co_await socket.async_write(buffer.data(), net::use_awaitable);
    co_await socket.async_close(beast::websocket::close_code::normal, net::use_awaitable);
  };
  router->add(
      "GET", "/ws",
      [](Request&) -> net::awaitable<Response> {
        co_return respond::json_response(426, boost::json::object{});
      },
      std::move(ws));
  router->set_fallback([](Request&) -> net::awaitable<Response> {
    co_return respond::json_response(404, boost::json::object{{"fallback", true}});
  });
  return router;
}

class TestServer {
 public:
  explicit TestServer(server::http::ServerLimits limits = {})
      : rt_(4), stop_(std::make_shared<runtime::Event>()) {
    auto bound = rt_.run([] { return server::http::Listener::bind("127.0.0.1", 0); });
    listener_ = std::move(*bound);
    port_ = listener_->local_port();
    auto router = test_routes(seen);
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    net::co_spawn(
        net::make_strand(rt_.context()),
        listener_->serve(
            router, [stop = stop_]() -> net::awaitable<void> { co_await stop->wait(); }, limits, body_bytes),
        [done](std::exception_ptr) { done->set_value(); });
  }
  ~TestServer() {
    stop();
    listener_.reset();
    rt_.shutdown();
  }
  // Asks the server to stop; true when its loop ended within `limit`.
  bool stop(std::chrono::milliseconds limit = 10000ms) {
    stop_->set();
    return finished_.wait_for(limit) == std::future_status::ready;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::uint16_t port() const { return port_; }

  Observed seen;
  // What the server's requests hold in the process.
  std::shared_ptr<server::http::BodyBytes> body_bytes = std::make_shared<server::http::BodyBytes>();

 private:
  testing_support::TestRuntime rt_;
  std::shared_ptr<runtime::Event> stop_;
  std::unique_ptr<server::http::Listener> listener_;
  std::uint16_t port_ = 0;
  std::future<void> finished_;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string body;
  std::string headers;
};

struct FetchOptions {
  std::string method = "GET";
  std::string body;
  bool chunked_upload = false;
  long timeout_ms = 20000;
  std::size_t abort_after = 0;  // stop reading after this many body bytes
};

Fetched fetch(const std::string& url, bool http2, FetchOptions o = {}) {
  Fetched out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  struct curl_slist* list = nullptr;
  if (o.method == "POST") {
    if (o.chunked_upload) list = curl_slist_append(list, "Transfer-Encoding: chunked");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  struct Sink {
    Fetched* out;
    std::size_t abort_after;
  } sink{&out, o.abort_after};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
    auto* s = static_cast<Sink*>(ud);
    s->out->body.append(p, n);
    if (s->abort_after != 0 && s->out->body.size() >= s->abort_after) return 0;
    return n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
    static_cast<std::string*>(ud)->append(p, n);
    return n;
  });
  out.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &out.version);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class HttpServer : public ::testing::TestWithParam<bool> {
 protected:
  bool http2() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Protocols, HttpServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "http2" : "http1"; });

TEST_P(HttpServer, RoutesByMethodAndPathWithParameters) {
  TestServer s;
  auto r = fetch(s.url("/echo/a%20b?x=1"), http2());
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.version, http2() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"name":"a b","http2":)") + (http2() ? "true" : "false") +
                        R"(,"local":true,"query":"x=1"})");
  EXPECT_EQ(fetch(s.url("/echo/x"), http2(), {"POST", "", false, 20000, 0}).status, 201);
  auto not_allowed = fetch(s.url("/echo/x"), http2(), {"PUT", "", false, 20000, 0});
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_NE(not_allowed.headers.find("allow: GET, POST"), std::string::npos);
  auto fallback = fetch(s.url("/nowhere"), http2(), {"DELETE", "", false, 20000, 0});
  EXPECT_EQ(fallback.status, 404);
  EXPECT_EQ(fallback.body, R"({"fallback":true})");
  EXPECT_EQ(fetch(s.url("/echo/%ff"), http2()).status, 400);
}

// Connections are handed to the loops in turn, and a request's work never
// changes threads.
TEST_P(HttpServer, EachConnectionStaysOnOneLoopAndTheLoopsTakeTurns) {
  TestServer s;
  std::set<std::string> loops;
  for (int i = 0; i < 8; ++i) {
    auto r = fetch(s.url("/loop"), http2());
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("same":true)"), std::string::npos) << r.body;
    loops.insert(r.body.substr(0, r.body.find(',')));
  }
  EXPECT_EQ(loops.size(), 4u);
  EXPECT_EQ(loops.count(R"({"loop":-1)"), 0u);
}

TEST_P(HttpServer, BodyLimits) {
  TestServer s;
  auto small = [&](std::string body, bool chunked) {
    return fetch(s.url("/small"), http2(), {"POST", body, chunked, 20000, 0});
  };
  EXPECT_EQ(small("0123456789", false).body, R"({"body":"0123456789"})");
  EXPECT_EQ(small("0123456789A", false).status, 413);
  if (!http2()) {
    EXPECT_EQ(small("0123456789A", true).status, 413);
  }
  // The gateway limit of the body reader: 64 MiB is read, one byte more is not.
  std::string big(respond::kBodyLimit, 'x');
  if (!http2()) {
    auto ok = fetch(s.url("/body"), http2(), {"POST", big, false, 20000, 0});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"size":67108864})");
  }
  big.push_back('x');
  auto over = fetch(s.url("/body"), http2(), {"POST", big, false, 20000, 0});
  EXPECT_EQ(over.code, CURLE_OK);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body,
            R"({"error":{"message":"Request body exceeds the gateway limit. Reduce the request size )"
            R"(and resend.","type":"invalid_request_error","param":null,"code":"request_too_large"}})");
}

// A request body is held for the whole life of its request, a stream's
// included: reading it must not leave the string with read room to spare.
TEST_P(HttpServer, ADeclaredBodyIsReadWithoutSpareRoom) {
  TestServer s;
  for (std::size_t size : {100u, 5000u, 70000u, 200000u}) {
    auto r = fetch(s.url("/room"), http2(), {"POST", std::string(size, 'x'), false, 20000, 0});
    EXPECT_EQ(r.body, R"({"size":)" + std::to_string(size) + R"(,"spare":0})") << size;
  }
}

TEST_P(HttpServer, StreamsABodyInOrder) {
  TestServer s;
  auto r = fetch(s.url("/stream"), http2());
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "chunk-" + std::to_string(i) + "\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_NE(r.headers.find("content-type: text/event-stream; charset=utf-8"), std::string::npos);
}

TEST_P(HttpServer, AClientThatLeavesClosesTheStreamForItsProducer) {
  TestServer s;
  auto r = fetch(s.url("/forever"), http2(), {"GET", "", false, 20000, 64});
  EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(eventually([&] { return s.seen.client_gone_seen.load(); }));
  EXPECT_TRUE(eventually([&] { return s.seen.producer_refused.load(); }));
}

TEST_P(HttpServer, AClientThatLeavesCancelsItsHandler) {
  TestServer s;
  auto r = fetch(s.url("/slow"), http2(), {"GET", "", false, 100, 0});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(eventually([&] { return s.seen.handler_cancelled.load(); }, 900ms));
  EXPECT_FALSE(s.seen.handler_finished.load());
}

TEST_P(HttpServer, GracefulStopLetsTheResponseInProgressFinish) {
  TestServer s;
  auto pending = std::async(std::launch::async, [&] { return fetch(s.url("/slow"), http2()); });
  ASSERT_TRUE(eventually([&] { return s.seen.handler_started.load(); }));
  EXPECT_TRUE(s.stop());
  auto r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(s.seen.handler_finished.load());
  EXPECT_NE(fetch(s.url("/echo/x"), http2(), {"GET", "", false, 1000, 0}).code, CURLE_OK);
}

// A stored answer read in place goes out as the whole body it stands for:
// the same head, its length included, and the same bytes, on either protocol.
TEST_P(HttpServer, AStoredAnswerGoesOutAsItsWholeBody) {
  TestServer s;
  const Fetched whole = fetch(s.url("/whole"), http2());
  const Fetched stored = fetch(s.url("/stored"), http2());
  EXPECT_EQ(stored.code, CURLE_OK);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.headers, whole.headers);
  EXPECT_NE(stored.headers.find(http2() ? "x-request-id: r1" : "Content-Length: 200000"), std::string::npos)
      << stored.headers;
  EXPECT_EQ(stored.body, stored_answer()->body);
  EXPECT_EQ(whole.body, stored_answer()->body);
}

// A client that sends its request and closes its sending side still reads a
// stored answer to its end, as it would a whole body.
TEST(HttpServerStream, AStoredAnswerReachesAClientThatClosedItsSendingSide) {
  TestServer s;
  net::io_context io;
  net::ip::tcp::socket client(io);
  client.open(net::ip::tcp::v4());
  // A small window keeps most of the answer unwritten when the side closes.
  client.set_option(net::socket_base::receive_buffer_size(4096));
  client.connect({net::ip::make_address("127.0.0.1"), s.port()});
  net::write(client, net::buffer(std::string("GET /stored HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
  // The answer has begun (the handler is done: a side closed before that
  // is a departure), then the client closes its side and reads on.
  std::string got;
  boost::system::error_code ec;
  net::read(client, net::dynamic_buffer(got), net::transfer_at_least(1), ec);
  ASSERT_FALSE(ec);
  client.shutdown(net::ip::tcp::socket::shutdown_send);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its end reaches the server mid-answer
  net::read(client, net::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, net::error::eof);
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.substr(head_end + 4), stored_answer()->body);
}

// A stream whose chunks were queued before its head went out: the bytes are
// those of a body written chunk by chunk, the body ends where it should, and
// the connection serves the next request.
TEST(HttpServerStream, AQueuedBodyIsWrittenWholeAndKeepsTheConnection) {
  TestServer s;
  net::io_context io;
  net::ip::tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), s.port()});
  const std::string big(5000, 'x');
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/queued",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n1388\r\n" + big + "\r\n2\r\nde\r\n0\r\n\r\n"},
      {"/queued?length", "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5005\r\n\r\nabc" + big + "de"},
  };
  for (const Case& c : cases) {
    net::write(client, net::buffer("GET " + std::string(c.path) + " HTTP/1.1\r\nhost: x\r\n\r\n"));
    std::string got(c.expected.size(), '\0');
    boost::system::error_code ec;
    net::read(client, net::buffer(got), ec);
    EXPECT_FALSE(ec) << c.path;
    EXPECT_EQ(got, c.expected) << c.path;
  }
  // Nothing more was written, and the connection answers again.
  net::write(client, net::buffer(std::string("GET /echo/a HTTP/1.1\r\nhost: x\r\n\r\n")));
  std::string next(12, '\0');
  net::read(client, net::buffer(next));
  EXPECT_EQ(next, "HTTP/1.1 200");
}

// A client that asks for a large body and never reads: the producer is held
// back, and its sends give up at their deadline.
TEST(HttpServerBackPressure, Http1ClientThatDoesNotRead) {
  TestServer s;
  net::io_context io;
  net::ip::tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), s.port()});
  std::string request = "GET /flood HTTP/1.1\r\nhost: x\r\n\r\n";
  net::write(client, net::buffer(request));
  EXPECT_TRUE(eventually([&] { return s.seen.producer_refused.load(); }, 5000ms));
  // Far less than a second of loopback bandwidth was accepted.
  EXPECT_LT(s.seen.produced.load(), 400);
  EXPECT_FALSE(s.seen.client_gone_seen.load());
}

TEST(HttpServerBackPressure, Http2ClientThatDoesNotRead) {
  TestServer s;
  net::io_context io;
  net::ip::tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), s.port()});
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session* session;
  nghttp2_session_client_new(&session, cbs, nullptr);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  auto nv = [](const char* n, const char* v) {
    return nghttp2_nv{(uint8_t*)n, (uint8_t*)v, strlen(n), strlen(v), NGHTTP2_NV_FLAG_NONE};
  };
  nghttp2_nv headers[] = {nv(":method", "GET"), nv(":path", "/flood"), nv(":scheme", "http"),
                          nv(":authority", "x")};
  nghttp2_submit_request(session, nullptr, headers, 4, nullptr, nullptr);
  const uint8_t* data;
  ssize_t n;
  while ((n = nghttp2_session_mem_send(session, &data)) > 0) {
    net::write(client, net::buffer(data, static_cast<std::size_t>(n)));
  }
  nghttp2_session_del(session);
  EXPECT_TRUE(eventually([&] { return s.seen.producer_refused.load(); }, 5000ms));
  // The flow-control window and the server's queue hold a few chunks only.
  EXPECT_LT(s.seen.produced.load(), 80);
  EXPECT_FALSE(s.seen.client_gone_seen.load());
}

TEST(HttpServerUpgrade, HandsTheConnectionToTheWebSocketRoute) {
  TestServer s;
  net::io_context io;
  beast::websocket::stream<net::ip::tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), s.port()});
  ws.handshake("127.0.0.1", "/ws");
  ws.write(net::buffer(std::string("hello")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  // Without the upgrade the route's own handler answers.
  EXPECT_EQ(fetch(s.url("/ws"), false).status, 426);
  EXPECT_EQ(fetch(s.url("/ws"), true).status, 426);
}

// What one client can make the server hold or wait for.

using server::http::ServerLimits;
using testing_support::H2TestClient;
using Clock = std::chrono::steady_clock;

std::chrono::microseconds cpu_time() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(u.ru_utime) + micros(u.ru_stime);
}

ServerLimits short_http2_idle() {
  ServerLimits l;
  l.http2_idle = 200ms;
  return l;
}

TEST(HttpServerHttp2Idle, AConnectionWithoutStreamsIsAskedToGoAway) {
  TestServer s(short_http2_idle());
  H2TestClient c(s.port());
  auto started = Clock::now();
  EXPECT_TRUE(c.read_until([&] { return c.goaway(); }, 5000ms));
  EXPECT_GE(Clock::now() - started, 150ms);
}

// The idle time passes while a stream is open: the watchdog looks again a
// whole idle time later rather than at an instant already past (which spun
// a core), the stream is answered, and the idle time runs anew from its end.
TEST(HttpServerHttp2Idle, AStreamOpenPastTheIdleTimeCostsNoProcessor) {
  TestServer s(short_http2_idle());
  H2TestClient c(s.port());
  std::int32_t id = c.open("GET", "/slow");
  std::this_thread::sleep_for(300ms);
  auto before = cpu_time();
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(cpu_time() - before, 200ms);
  EXPECT_EQ(c.status(id), 200);
  auto ended = Clock::now();
  EXPECT_FALSE(c.goaway());
  EXPECT_TRUE(c.read_until([&] { return c.goaway(); }, 5000ms));
  EXPECT_GE(Clock::now() - ended, 100ms);
}

struct Answer {
  int status = 0;
  std::string body;
  Clock::duration took{};
};

// Posts a body that declares `declared` bytes and sends `piece` every
// `every` until `total` bytes went out (the rest never comes), or until the
// server answers, waiting at most `limit` in all.
Answer trickle(std::uint16_t port, bool http2, const std::string& path, std::size_t declared,
               std::size_t piece, std::size_t total, std::chrono::milliseconds every,
               std::chrono::milliseconds limit = 8000ms) {
  Answer a;
  auto started = Clock::now();
  auto end = started + limit;
  std::size_t sent = 0;
  auto next = [&] {
    std::size_t n = std::min(piece, total - sent);
    sent += n;
    return std::string(n, 'x');
  };
  if (http2) {
    H2TestClient c(port);
    std::string first = next();
    std::int32_t id = c.open("POST", path, first, sent == declared, declared);
    auto answered = [&] { return c.stream(id).ended || c.stream(id).closed; };
    while (Clock::now() < end) {
      if (c.read_until(answered, every)) break;
      if (sent < total) {
        std::string more = next();
        c.send(id, more, sent == declared);
      }
    }
    a.status = answered() ? c.stream(id).status : 0;
    a.body = c.stream(id).body;
  } else {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(declared) + "\r\n\r\n";
    net::write(socket, net::buffer(head + next()));
    std::string got;
    while (Clock::now() < end && got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
        char buf[4096];
        boost::system::error_code ec;
        std::size_t n = socket.read_some(net::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
        continue;
      }
      if (sent < total) {
        boost::system::error_code ec;
        net::write(socket, net::buffer(next()), ec);
      }
    }
    if (got.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(got.substr(9, 3));
    // The rest of a short answer follows its head at once.
    pollfd p{socket.native_handle(), POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = socket.read_some(net::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    a.body = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
  }
  a.took = Clock::now() - started;
  return a;
}

bool has_code(const Answer& a, std::string_view code) {
  return a.body.find(R"("code":")" + std::string(code) + "\"") != std::string::npos;
}

// One byte a tenth of a second, below no rate but never whole: the body is
// answered at the request deadline, the connection still writable.
TEST_P(HttpServer, ABodyTrickledPastTheDeadlineIsAnsweredAtIt) {
  ServerLimits limits;
  limits.body_time = 1000ms;
  limits.body_min_rate = 0;
  TestServer s(limits);
  Answer a = trickle(s.port(), http2(), "/body", 1000, 1, 1000, 100ms);
  EXPECT_EQ(a.status, 503);
  EXPECT_TRUE(has_code(a, "deadline_exceeded")) << a.body;
  EXPECT_GE(a.took, 900ms);
  EXPECT_LT(a.took, 4000ms);
}

// Below the minimum rate a body gives up early, long before the deadline;
// above it the same grace lets a body through.
TEST_P(HttpServer, ABodyBelowTheMinimumRateIsAnsweredEarly) {
  ServerLimits limits;
  limits.body_time = 30s;
  limits.body_min_rate = 2000;
  limits.body_rate_grace = 300ms;
  TestServer s(limits);
  struct Case {
    std::size_t piece;
    int status;
  };
  for (Case c : {Case{1, 503}, Case{1000, 200}}) {
    Answer a = trickle(s.port(), http2(), "/body", 4000, c.piece, 4000, 100ms);
    EXPECT_EQ(a.status, c.status) << c.piece;
    EXPECT_LT(a.took, 3000ms) << c.piece;
    if (c.status == 503) {
      EXPECT_TRUE(has_code(a, "deadline_exceeded")) << a.body;
    }
  }
}

// Bodies that handlers hold count against their connection and the process:
// past either limit a body is refused at once, and the room comes back when
// the handler is done. A declared length that never arrives holds nothing.
TEST(HttpServerBodyBytes, BodiesHeldPastTheProcessLimitAreRefused) {
  ServerLimits limits;
  limits.body_bytes_per_connection = 200'000;
  limits.body_bytes_per_process = 250'000;
  TestServer s(limits);
  auto post = [&](const std::string& path, std::size_t size) {
    return fetch(s.url(path), false, {"POST", std::string(size, 'x'), false, 20000, 0});
  };
  // Declares 10 MB, sends 10 kB and stalls: it holds the room its string
  // grew to for its next read (128 KiB: 10 kB and a read of 64 KiB, by
  // doubling), not what it declared.
  net::io_context io;
  net::ip::tcp::socket stalled(io);
  stalled.connect({net::ip::make_address("127.0.0.1"), s.port()});
  net::write(stalled, net::buffer("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" +
                                  std::string(10'000, 'x')));
  auto held = std::async(std::launch::async, [&] { return post("/hold", 100'000); });
  std::this_thread::sleep_for(500ms);
  auto refused = post("/body", 80'000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find(R"("code":"gateway_unavailable")"), std::string::npos) << refused.body;
  EXPECT_EQ(post("/body", 15'000).status, 200);
  EXPECT_EQ(held.get().body, R"({"size":100000})");
  EXPECT_EQ(post("/body", 80'000).status, 200);
  EXPECT_EQ(post("/body", 110'000).status, 200);
  EXPECT_EQ(post("/body", 120'000).status, 503);
}

TEST(HttpServerBodyBytes, StreamsOfOneConnectionShareItsLimit) {
  ServerLimits limits;
  limits.body_bytes_per_connection = 100'000;
  TestServer s(limits);
  H2TestClient c(s.port());
  std::int32_t holding = c.open("POST", "/hold", std::string(80'000, 'x'), true, 80'000);
  c.read_until([] { return false; }, 500ms);
  std::int32_t refused = c.open("POST", "/body", std::string(30'000, 'x'), true, 30'000);
  EXPECT_EQ(c.status(refused), 503);
  EXPECT_NE(c.stream(refused).body.find(R"("code":"gateway_unavailable")"), std::string::npos);
  // Another connection has its own room.
  H2TestClient other(s.port());
  EXPECT_EQ(other.status(other.open("POST", "/body", std::string(30'000, 'x'), true, 30'000)), 200);
  EXPECT_EQ(c.status(holding), 200);
  EXPECT_EQ(c.status(c.open("POST", "/body", std::string(30'000, 'x'), true, 30'000)), 200);
}

}  // namespace

namespace {

// Bytes the process has resident now.
std::int64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  if (f != nullptr) std::fclose(f);
  return static_cast<std::int64_t>(kib) * 1024;
}

// A client socket with a small receive buffer, so that a stalled reader
// takes little from the server's writes.
net::ip::tcp::socket small_reader(net::io_context& io, std::uint16_t port, int receive_buffer = 4096) {
  net::ip::tcp::socket socket(io);
  socket.open(net::ip::tcp::v4());
  socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Whether the server closed `socket` within `limit` (its end of stream seen).
bool closed_by_server(net::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// What `socket` receives until the server's end of stream (or a reset),
// read for at most `limit`; none when the end did not come by then.
std::optional<std::size_t> read_to_end(net::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::size_t received = 0;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return received;
    received += static_cast<std::size_t>(n);
  }
}

}  // namespace

// A whole answer waiting for a client that does not read stays counted
// against the process's bound as its request's (past the bound: it exists
// already), so that new bodies are refused meanwhile; the count comes back
// once the answer is written, or its client has left.
TEST_P(HttpServer, AnUnreadWholeAnswerHoldsItsRoomUntilWritten) {
  // More than the socket buffers take over HTTP/1.1; HTTP/2's window keeps
  // all but 64 KiB of it in the server.
  const std::size_t size = http2() ? 2u << 20 : 16u << 20;
  for (const bool reads : {true, false}) {
    ServerLimits limits;
    limits.body_bytes_per_process = 1 << 20;
    TestServer s(limits);
    auto post = [&] { return fetch(s.url("/body"), false, {"POST", std::string(1000, 'x'), false, 20000, 0}).status; };
    net::io_context io;
    std::optional<net::ip::tcp::socket> h1;
    std::optional<testing_support::H2TestClient> h2;
    std::int32_t id = 0;
    if (http2()) {
      h2.emplace(s.port());
      id = h2->open("GET", "/large?" + std::to_string(size >> 20));
    } else {
      h1.emplace(small_reader(io, s.port()));
      net::write(*h1, net::buffer("GET /large?" + std::to_string(size >> 20) + " HTTP/1.1\r\nhost: x\r\n\r\n"));
    }
    EXPECT_TRUE(eventually([&] { return s.body_bytes->held.load() >= size; })) << reads;
    EXPECT_EQ(post(), 503) << reads;
    if (!reads) {
      h1.reset();
      h2.reset();
    } else if (http2()) {
      EXPECT_EQ(h2->status(id), 200);
      EXPECT_EQ(h2->stream(id).body.size(), size);
    } else {
      std::string answer;
      boost::system::error_code ec;
      const auto body_size = [&] {
        const std::size_t head = answer.find("\r\n\r\n");
        return head == std::string::npos ? 0 : answer.size() - head - 4;
      };
      while (body_size() < size) {
        char buf[65536];
        const std::size_t n = h1->read_some(net::buffer(buf), ec);
        if (ec) break;
        answer.append(buf, n);
      }
      EXPECT_EQ(body_size(), size);
    }
    EXPECT_TRUE(eventually([&] { return s.body_bytes->held.load() == 0; })) << reads;
    EXPECT_EQ(post(), 200) << reads;
  }
}

// The field's write bound scaled down to a stall bound of `stall`: the
// floor as many times higher, the floor's window and its lead as many
// times shorter; a client's receive buffer, and so the steps its kernel
// reopens its window in, stay as they are.
ServerLimits scaled_to(std::chrono::milliseconds stall) {
  const double times = std::chrono::duration<double>(server::http::kWriteRateWindow) / stall;
  ServerLimits limits;
  limits.write_time = stall;
  limits.write_rate_window = stall;
  limits.write_min_rate = static_cast<std::uint64_t>(static_cast<double>(server::http::kWriteMinRate) * times);
  limits.write_lead = std::chrono::duration_cast<ServerLimits::Duration>(
      std::chrono::duration<double>(server::http::kWriteLead) / times);
  return limits;
}

// A hundredfold.
ServerLimits scaled_limits() { return scaled_to(1500ms); }

// A client that never takes what is written to it holds nothing past the
// bound on one write, on either transport: over HTTP/1.1 one that never
// reads, whose connection is cut; over HTTP/2 one that reads every frame
// but never opens its window, the stream's or the connection's, whose
// stream is reset. What the answer held goes with it, a whole answer's count
// and a stream's producer alike. Clients that read get the same answers
// whole under the same bound.
TEST(HttpServerWriteBound, AnAnswerNotTakenWithinTheBoundLetsGoOfWhatItHeld) {
  const ServerLimits limits = scaled_to(500ms);
  TestServer s(limits);
  struct Case {
    const char* name;
    const char* path;
    std::size_t whole;  // the whole answer's bytes; 0 for a stream
    std::optional<H2TestClient::Windows> http2;  // none: HTTP/1.1
  };
  // Over HTTP/1.1 more than the socket buffers take, and a stream of 64 KiB
  // chunks that fills them.
  const Case cases[] = {
      {"HTTP/1.1 whole, never read", "/large?16", 16u << 20, std::nullopt},
      {"HTTP/1.1 stream, never read", "/firehose", 0, std::nullopt},
      {"whole, no stream window", "/large?2", 2u << 20, H2TestClient::Windows{0, true}},
      {"whole, connection window spent", "/large?2", 2u << 20, H2TestClient::Windows{16u << 20, false}},
      {"stream, no stream window", "/forever", 0, H2TestClient::Windows{0, true}},
      {"stream, connection window spent", "/forever", 0, H2TestClient::Windows{16u << 20, false}},
  };
  for (const Case& c : cases) {
    s.seen.client_gone_seen = false;
    const auto began = Clock::now();
    // Once the answer is let go: its count back, its producer told.
    const auto let_go = [&] {
      if (c.whole == 0) return eventually([&] { return s.seen.client_gone_seen.load(); }, 10s);
      return eventually([&] { return s.body_bytes->held.load() == 0; }, 10s);
    };
    if (c.http2) {
      H2TestClient client(s.port(), *c.http2);
      const std::int32_t id = client.open("GET", c.path);
      ASSERT_TRUE(client.read_until([&] { return client.stream(id).reset.has_value(); }, 10s)) << c.name;
      EXPECT_GE(Clock::now() - began, limits.write_time) << c.name;
      EXPECT_EQ(*client.stream(id).reset, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << c.name;
      EXPECT_EQ(client.stream(id).status, 200) << c.name;
      EXPECT_TRUE(eventually([&] { return s.body_bytes->held.load() == 0; })) << c.name;
      EXPECT_TRUE(let_go()) << c.name;
      continue;
    }
    net::io_context io;
    net::ip::tcp::socket client = small_reader(io, s.port());
    net::write(client, net::buffer("GET " + std::string(c.path) + " HTTP/1.1\r\nhost: x\r\n\r\n"));
    if (c.whole != 0) {
      ASSERT_TRUE(eventually([&] { return s.body_bytes->held.load() >= c.whole; })) << c.name;
    }
    ASSERT_TRUE(let_go()) << c.name;
    EXPECT_GE(Clock::now() - began, limits.write_time) << c.name;
    // The connection was cut: what reaches the client ends short.
    const std::optional<std::size_t> received = read_to_end(client, 5000ms);
    ASSERT_TRUE(received) << c.name;
    if (c.whole != 0) {
      EXPECT_LT(*received, c.whole) << c.name;
    }
  }
  for (const bool http2 : {false, true}) {
    const Fetched whole = fetch(s.url("/large?2"), http2);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 2u << 20);
    const Fetched stream = fetch(s.url("/stream"), http2);
    EXPECT_EQ(stream.status, 200);
    EXPECT_TRUE(stream.body.ends_with("chunk-99\n"));
  }
}

// A client socket that reads at most `per_tick` bytes every `tick` (its
// receive buffer fixed small, so that the kernel does not read ahead for
// it), until the server closes the connection or `limit` passes.
std::string paced_read(net::ip::tcp::socket& socket, std::size_t per_tick, std::chrono::milliseconds tick,
                       std::chrono::milliseconds limit) {
  std::string got;
  std::string buf(per_tick, '\0');
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(tick);
  }
  return got;
}

net::ip::tcp::socket paced_reader(net::io_context& io, std::uint16_t port) {
  net::ip::tcp::socket socket(io);
  socket.open(net::ip::tcp::v4());
  socket.set_option(net::socket_base::receive_buffer_size(64 * 1024));
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  return socket;
}

// HTTP/2 streams read `tick` apart through a stream window of 16 KiB,
// reopened as they are read, as client libraries do: at most 16 KiB a tick
// each, the connection's window shared.
void paced_h2_read(testing_support::H2TestClient& client, const std::vector<std::int32_t>& ids,
                   std::chrono::milliseconds tick, std::chrono::milliseconds limit) {
  const auto all_done = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) {
      return client.stream(id).ended || client.stream(id).closed;
    });
  };
  const auto end = Clock::now() + limit;
  // At most a window's worth a stream each tick, whatever has arrived: on a
  // busy machine more would be waiting at each tick, and the reader would
  // no longer set the pace.
  while (!all_done() && !client.closed() && Clock::now() < end) {
    client.read_until(all_done, 5ms, ids.size() * 16384);
    std::this_thread::sleep_for(tick);
  }
}

// Clients that keep reading, each far slower than its answer's size over the
// write bound, receive every answer whole on every transport: a write is
// bounded by its progress, never by its size. (Cut at the bound from the
// write's start, each of these lost its answer.)
TEST(HttpServerWriteBound, SlowSteadyReadersGetEveryAnswerWhole) {
  // Short, yet long enough that a busy machine's pauses between two reads
  // (or in the server's loop) stay well inside it.
  ServerLimits limits;
  limits.write_time = 600ms;
  TestServer s(limits);
  struct Case {
    const char* name;
    const char* path;
    std::size_t size;  // the answer's body bytes; a stream's chunks
    bool streamed;
    int http2_streams;  // 0: HTTP/1.1
  };
  // Over HTTP/1.1 well past what the socket buffers take at once.
  const Case cases[] = {
      {"HTTP/1.1 whole", "/large?8", 8u << 20, false, 0},
      {"HTTP/1.1 stream", "/chunks?128", 128u << 16, true, 0},
      {"HTTP/2 whole, one stream", "/large?2", 2u << 20, false, 1},
      {"HTTP/2 stream, one stream", "/chunks?32", 32u << 16, true, 1},
      {"HTTP/2 whole, four streams on one connection", "/large?2", 2u << 20, false, 4},
      {"HTTP/2 stream, four streams on one connection", "/chunks?32", 32u << 16, true, 4},
  };
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  for (const Case& c : cases) {
    const auto began = Clock::now();
    if (c.http2_streams > 0) {
      testing_support::H2TestClient client(s.port(), testing_support::H2TestClient::Windows{16384, true});
      std::vector<std::int32_t> ids;
      for (int i = 0; i < c.http2_streams; ++i) ids.push_back(client.open("GET", c.path));
      paced_h2_read(client, ids, 10ms, 120s);
      for (const std::int32_t id : ids) {
        const auto& st = client.stream(id);
        EXPECT_TRUE(st.ended) << c.name;
        EXPECT_FALSE(st.reset) << c.name;
        EXPECT_EQ(st.body.size(), c.size) << c.name;
        if (c.streamed) {
          EXPECT_TRUE(st.body.ends_with("chunk-" + std::to_string(c.size / 65536 - 1) + "\n")) << c.name;
        }
      }
    } else {
      net::io_context io;
      net::ip::tcp::socket client = paced_reader(io, s.port());
      net::write(client, net::buffer("GET " + std::string(c.path) + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"));
      const std::string got = paced_read(client, 32 * 1024, 10ms, 120s);
      const std::size_t head = got.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos) << c.name;
      if (c.streamed) {
        EXPECT_TRUE(got.ends_with("chunk-" + std::to_string(c.size / 65536 - 1) + "\n\r\n0\r\n\r\n")) << c.name;
      } else {
        EXPECT_EQ(got.size() - head - 4, c.size) << c.name;
      }
    }
    // Each took many times the bound: the reader, not the bound, set the pace.
    EXPECT_GT(Clock::now() - began, 2 * limits.write_time) << c.name;
  }
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

// A reader that takes its answer in bursts, a large one at once and then
// nothing for most of the stall bound, is well above the floor on average
// though its writer sees its progress only when the socket wakes it or the
// bound's timer looks: each window is judged on the bytes that went in it,
// and the answer arrives whole.
TEST(HttpServerWriteBound, AReaderInBurstsAboveTheFloorGetsItsAnswerWhole) {
  ServerLimits limits;
  limits.write_time = 1000ms;
  limits.write_rate_window = 1000ms;
  // Under half of what the reader takes on average (a window holds one
  // burst at least), yet more than a burst's tail: a burst credited to the
  // window before the one it went in leaves its own window short.
  limits.write_min_rate = 512 * 1024;
  TestServer s(limits);
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  for (const char* path : {"/large?8", "/chunks?96"}) {
    net::io_context io;
    net::ip::tcp::socket client = paced_reader(io, s.port());
    net::write(client, net::buffer("GET " + std::string(path) + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"));
    std::string got;
    std::string buf(64 * 1024, '\0');
    const auto end = Clock::now() + 60s;
    bool closed = false;
    while (!closed && Clock::now() < end) {
      // 1 MiB as fast as it comes, then a pause of 80% of the bound.
      for (std::size_t burst = 0; burst < (1u << 20);) {
        pollfd p{client.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(client.native_handle(), buf.data(), buf.size(), 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        got.append(buf.data(), static_cast<std::size_t>(n));
        burst += static_cast<std::size_t>(n);
      }
      if (!closed) std::this_thread::sleep_for(800ms);
    }
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << path;
    if (std::string_view(path) == "/large?8") {
      EXPECT_EQ(got.size() - head - 4, 8u << 20) << path;
    } else {
      EXPECT_TRUE(got.ends_with("chunk-95\n\r\n0\r\n\r\n")) << path << " got " << got.size();
    }
  }
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

// Sixteen streams on one HTTP/2 connection whose client reads four frames
// at a time, at four times the floor, opening each stream's window of one
// frame as it reads it: a stream's next frame waits behind the other
// streams' for longer than the stall bound, yet the connection moves, so
// every answer arrives whole. (The bounds keep the field's proportions:
// the client's kernel acknowledges what it read in steps of its receive
// window, which at the floor take most of the stall bound.)
TEST(HttpServerWriteBound, StreamsWaitingTheirTurnOnAMovingConnectionAreServedWhole) {
  const ServerLimits limits = scaled_limits();
  TestServer s(limits);
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  testing_support::H2TestClient client(
      s.port(), testing_support::H2TestClient::Windows{16384, true, std::int32_t{16} << 20});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(client.open("GET", "/chunks?2"));
  const auto all_done = [&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int32_t id) { return client.stream(id).ended || client.stream(id).closed; });
  };
  const auto began = Clock::now();
  while (!all_done() && !client.closed() && Clock::now() - began < 60s) {
    client.read_until(all_done, 5ms, 4 * 16384);
    std::this_thread::sleep_for(160ms);
  }
  for (const std::int32_t id : ids) {
    EXPECT_TRUE(client.stream(id).ended) << id;
    EXPECT_FALSE(client.stream(id).reset) << id;
    EXPECT_EQ(client.stream(id).body.size(), 2u << 16) << id;
  }
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

// Answers on one HTTP/2 connection whose client reads nothing, its windows
// open: the streams' bound and the connection's fire on the one unread
// socket at about the same moment, and each answer is cut once, with one
// line and one count.
TEST(HttpServerWriteBound, AnAnswerCutByBothBoundsIsToldOnce) {
  testing_support::DiagCapture lines;
  const ServerLimits limits = scaled_to(500ms);
  TestServer s(limits);
  for (int run = 0; run < 3; ++run) {
    const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
    const std::size_t before = lines.taken().size();
    {
      testing_support::H2TestClient client(
          s.port(), testing_support::H2TestClient::Windows{64u << 20, true, std::int32_t{256} << 20});
      std::vector<std::int32_t> ids;
      for (int i = 0; i < 4; ++i) ids.push_back(client.open("GET", "/large?16"));
      ASSERT_TRUE(eventually([&] { return metrics::METRICS.cut_deliveries.load() >= cut_before + 4; }, 20s)) << run;
      // Both bounds have had their time.
      std::this_thread::sleep_for(3 * limits.write_time);
    }
    EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before + 4) << run;
    const std::vector<std::string> all = lines.taken();
    std::vector<std::string> cut;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].find("\"answer_cut\"") != std::string::npos) cut.push_back(all[i]);
    }
    EXPECT_EQ(cut.size(), 4u) << run;
    EXPECT_TRUE(eventually([&] { return s.body_bytes->held.load() == 0; })) << run;
  }
}

// Reads `ids` on `client` at `rate` bytes a second in all, a tenth of a
// second's worth at a time, until every one ended or closed; `each` runs
// before each tenth (it may add to `ids`).
void read_h2_at(H2TestClient& client, std::vector<std::int32_t>& ids, std::size_t rate,
                std::chrono::milliseconds limit, const std::function<void()>& each = {}) {
  const auto all_done = [&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int32_t id) { return client.stream(id).ended || client.stream(id).closed; });
  };
  const auto began = Clock::now();
  std::size_t read = 0;
  while (!all_done() && !client.closed() && Clock::now() - began < limit) {
    if (each) each();
    // What the pace allows by now, whatever a busy machine delayed.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    const std::size_t allowed = rate * static_cast<std::size_t>(elapsed) / 1000 + rate / 10;
    // What was not there to read by now is not made up for later.
    if (allowed > read) client.read_until(all_done, 5ms, allowed - read);
    read = std::max(read, allowed);
    std::this_thread::sleep_for(100ms);
  }
}

// HTTP/2 clients that open 16 MiB windows (as httpx does) send no window
// update while they read an answer smaller than that: their progress shows
// only in what their socket acknowledges. Read steadily above the floor,
// one stream or four sharing the connection, every answer arrives whole,
// though each takes many times the stall bound and far more than the
// socket's buffers hold.
TEST(HttpServerWriteBound, Http2ClientsWithLargeWindowsReadingAboveTheFloorGetTheirAnswersWhole) {
  const ServerLimits limits = scaled_limits();
  TestServer s(limits);
  struct Case {
    const char* name;
    int streams;
    std::size_t mib;
    std::size_t rate;  // bytes a second, all streams together
  };
  // The field's 8 KB/s for one answer and 4 KB/s each for four, scaled.
  const Case cases[] = {
      {"one stream at eight times the floor", 1, 4, 800'000},
      {"four streams at four times the floor each", 4, 2, 1'600'000},
  };
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  for (const Case& c : cases) {
    H2TestClient client(s.port(), H2TestClient::Windows{16u << 20, true, std::int32_t{16} << 20, 64 * 1024});
    std::vector<std::int32_t> ids;
    const std::string path = "/large?" + std::to_string(c.mib);
    for (int i = 0; i < c.streams; ++i) ids.push_back(client.open("GET", path));
    const auto began = Clock::now();
    read_h2_at(client, ids, c.rate, 60s);
    for (const std::int32_t id : ids) {
      EXPECT_TRUE(client.stream(id).ended) << c.name;
      EXPECT_FALSE(client.stream(id).reset) << c.name;
      EXPECT_EQ(client.stream(id).body.size(), c.mib << 20) << c.name;
    }
    EXPECT_GT(Clock::now() - began, 2 * limits.write_time) << c.name;
  }
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

// Reads `socket` `burst` bytes at a time (as fast as they come), a burst
// every `every` on a fixed schedule after the `first` bytes, until the
// server closes it or `limit` passes: what it got.
std::string read_in_bursts(net::ip::tcp::socket& socket, std::size_t burst, std::chrono::milliseconds every,
                           std::chrono::milliseconds limit, std::size_t first = 0) {
  std::string got;
  std::string buf(std::max<std::size_t>({burst, first, 1}), '\0');
  // A fast start: `first` bytes as fast as they come.
  while (got.size() < first) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return got;
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), first - got.size(), 0);
    if (n <= 0) return got;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  const auto start = Clock::now();
  for (int k = 1; Clock::now() - start < limit; ++k) {
    for (std::size_t taken = 0; taken < burst;) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      const ssize_t n = ::recv(socket.native_handle(), buf.data(), burst - taken, 0);
      if (n <= 0) return got;
      got.append(buf.data(), static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_until(start + k * every);
  }
  return got;
}

// HTTP/1.1 readers with a 64 KiB receive buffer, steady between 1.1 and 1.6
// times the floor or in bursts above it, whose kernels tell what they read
// only a step of their receive window at a time (seconds apart at the
// field's floor): none is cut, every answer arrives whole. All read at once,
// each on its own connection, on the field's bounds scaled a hundredfold.
TEST(HttpServerWriteBound, Http1ReadersAboveTheFloorAreNotCutHoweverTheirKernelSpacesItsAcknowledgements) {
  const ServerLimits limits = scaled_limits();
  TestServer s(limits);
  struct Case {
    const char* name;
    std::size_t burst;
    std::chrono::milliseconds every;
  };
  // The field's 1,100 to 1,600 B/s, 25 KB every 20 s and 75 KB every 59 s.
  const std::size_t floor = limits.write_min_rate;
  const Case cases[] = {
      {"1.1 times the floor", floor * 11 / 100, 100ms},
      {"1.3 times the floor", floor * 13 / 100, 100ms},
      {"1.6 times the floor", floor * 16 / 100, 100ms},
      {"25 KB in bursts", 25'000, 200ms},
      {"75 KB in bursts", 75'000, 590ms},
  };
  constexpr std::size_t kAnswer = 4u << 20;
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  std::vector<std::future<std::string>> readers;
  for (const Case& c : cases) {
    readers.push_back(std::async(std::launch::async, [&s, c] {
      net::io_context io;
      net::ip::tcp::socket client = paced_reader(io, s.port());
      net::write(client, net::buffer(std::string("GET /large?4 HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
      return read_in_bursts(client, c.burst, c.every, 120s);
    }));
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const std::string got = readers[i].get();
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << cases[i].name;
    EXPECT_EQ(got.size() - head - 4, kAnswer) << cases[i].name;
  }
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

// Reads `ids` on `client`: `first` bytes as fast as they come, then `burst`
// bytes every `every` on a fixed schedule (0: nothing more), until every
// one ended or closed or `limit` passes.
void read_h2_in_bursts(H2TestClient& client, const std::vector<std::int32_t>& ids, std::size_t first,
                       std::size_t burst, std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  const auto all_done = [&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int32_t id) { return client.stream(id).ended || client.stream(id).closed; });
  };
  client.read_until(all_done, 10s, first);
  const auto start = Clock::now();
  for (int k = 1; burst > 0 && !all_done() && !client.closed() && Clock::now() - start < limit; ++k) {
    client.read_until(all_done, every / 2, burst);
    std::this_thread::sleep_until(start + k * every);
  }
}

// The most the kernel lets a socket's send buffer grow to (`tcp_wmem`'s
// largest).
std::size_t largest_send_buffer() {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r");
  unsigned long low = 0, usual = 0, most = 4u << 20;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu %lu", &low, &usual, &most) != 3) most = 4u << 20;
    std::fclose(f);
  }
  return most;
}

// Readers that leave their receive buffer to the kernel and read quickly at
// first (1 MB at once), then just above the floor or 128 KiB at a time: their
// kernel grew the buffer and tells what they read in steps of hundreds of
// kilobytes, each longer than the stall bound at the floor. None is cut, on
// either transport (HTTP/2 with 16 MiB windows, which send no window
// update), and every answer arrives whole; one that stops after the same
// fast start is cut once its lead is spent, within the lead's span. All at
// once, each on its own connection, on the field's bounds scaled
// two-hundredfold. The slow readers read slowly for eight stall bounds
// while the server still writes (the answer is larger than what it has
// read, its kernel holds and the server's send buffer may hold at most),
// then the rest quickly.
TEST(HttpServerWriteBound, ReadersInTheirDefaultConfigurationAreServedDownToTheFloor) {
  const ServerLimits limits = scaled_to(750ms);
  TestServer s(limits);
  const std::size_t floor = limits.write_min_rate;
  struct Case {
    const char* name;
    bool http2;
    std::size_t burst;  // 0: stops after the fast start
    std::chrono::milliseconds every;
  };
  // The field's 1 MB then 1,280 B/s (a quarter above the floor: the
  // slowest reader seen cut read at 1.24 times it; nearer the floor a step
  // of the window as wide as the lead leaves a margin a busy runner's
  // scheduling can take), and 128 KiB every 60 s.
  const Case cases[] = {
      {"HTTP/1.1, 1 MB then 1.25 times the floor", false, floor * 125 / 1000, 100ms},
      {"HTTP/1.1, 1 MB then 128 KiB at a time", false, 128 * 1024, 300ms},
      {"HTTP/2, 1 MB then 1.25 times the floor", true, floor * 125 / 1000, 100ms},
      {"HTTP/2, 1 MB then 128 KiB at a time", true, 128 * 1024, 300ms},
      {"HTTP/1.1, 1 MB then nothing", false, 0, 100ms},
      {"HTTP/2, 1 MB then nothing", true, 0, 100ms},
  };
  static constexpr std::size_t kFast = 1'000'000;
  static constexpr std::size_t kAnswer = 16u << 20;
  const auto slow = 8 * std::chrono::duration_cast<std::chrono::milliseconds>(limits.write_time);
  const std::size_t send_buffer = largest_send_buffer();
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  std::atomic<int> stopped{0};
  std::atomic<bool> judged{false};
  // A reader that stopped holds its connection until it was judged.
  const auto hold = [&] {
    ++stopped;
    for (const auto until = Clock::now() + 30s; !judged.load() && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
  };
  struct Got {
    std::size_t body = 0;
    // What the server had still to write when the slow phase ended.
    std::size_t unwritten = 0;
    std::string how;
  };
  std::vector<std::future<Got>> readers;
  for (const Case& c : cases) {
    readers.push_back(std::async(std::launch::async, [&s, &hold, c, slow] {
      Got got;
      if (c.http2) {
        H2TestClient client(s.port(), H2TestClient::Windows{16u << 20, true, std::int32_t{16} << 20});
        const std::vector<std::int32_t> ids{client.open("GET", "/large?16")};
        read_h2_in_bursts(client, ids, kFast, c.burst, c.every, slow);
        if (c.burst == 0) {
          hold();
          return got;
        }
        const std::size_t held = client.stream(ids[0]).body.size() + client.unread();
        got.unwritten = kAnswer - std::min(kAnswer, held);
        client.read_until([&] { return client.stream(ids[0]).ended || client.stream(ids[0]).closed; }, 20s);
        const H2TestClient::Stream& st = client.stream(ids[0]);
        got.body = st.ended ? st.body.size() : 0;
        got.how = "read " + std::to_string(st.body.size()) + (st.reset ? ", reset" : "") +
                  (client.closed() ? ", connection closed" : "") + (client.goaway() ? ", goaway" : "");
        return got;
      }
      net::io_context io;
      net::ip::tcp::socket client(io);
      client.connect({net::ip::make_address("127.0.0.1"), s.port()});
      net::write(client, net::buffer(std::string("GET /large?16 HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
      const std::string read = read_in_bursts(client, c.burst, c.every, c.burst == 0 ? 0ms : slow, kFast);
      if (c.burst == 0) {
        hold();
        return got;
      }
      int unread = 0;
      ::ioctl(client.native_handle(), FIONREAD, &unread);
      const std::size_t head = read.find("\r\n\r\n");
      const std::size_t held = read.size() + static_cast<std::size_t>(unread) - (head + 4);
      got.unwritten = kAnswer - std::min(kAnswer, held);
      const std::optional<std::size_t> rest = read_to_end(client, 20s);
      got.body = head == std::string::npos || !rest ? 0 : read.size() - head - 4 + *rest;
      return got;
    }));
  }
  // The two that stop are cut, and only they, within the lead's span (and
  // the look's eighth of the stall bound, and a margin for a busy machine)
  // of their stopping.
  ASSERT_TRUE(eventually([&] { return stopped.load() == 2; }, 20s));
  const auto both_stopped = Clock::now();
  EXPECT_TRUE(eventually([&] { return metrics::METRICS.cut_deliveries.load() >= cut_before + 2; }, 25s));
  EXPECT_LT(Clock::now() - both_stopped, limits.write_lead + limits.write_time * 2);
  judged = true;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const Got got = readers[i].get();
    if (cases[i].burst > 0) {
      EXPECT_EQ(got.body, kAnswer) << cases[i].name << ": " << got.how;
      // The arrangement held: the server still wrote when the slow phase
      // ended, so the slow phase was judged.
      EXPECT_GT(got.unwritten, send_buffer) << cases[i].name;
    }
  }
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before + 2);
}

// When the client stops reading, how often and when cut answers are counted,
// and when the client's kernel last took bytes from the server: the bound
// runs from the server's last acknowledged byte, which on a busy machine
// comes well after the client stopped reading, while its buffers fill.
struct CutTimes {
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
  Clock::time_point last_taken;
};
CutTimes watch_cuts(std::uint64_t before, std::uint64_t expected, std::chrono::milliseconds limit,
                    const std::function<std::size_t()>& unread, const std::function<void()>& meanwhile = [] {}) {
  CutTimes times;
  times.last_taken = Clock::now();
  std::size_t taken = unread();
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    const std::uint64_t now_cut = metrics::METRICS.cut_deliveries.load() - before;
    if (now_cut > 0 && !times.first) times.first = Clock::now();
    if (now_cut >= expected) {
      times.last = Clock::now();
      break;
    }
    meanwhile();
    if (const std::size_t now_taken = unread(); now_taken != taken) {
      taken = now_taken;
      times.last_taken = Clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  return times;
}

// Thirty-two answers on one HTTP/2 connection whose client takes their heads
// and then reads nothing, its windows open: the connection's socket stops,
// and every answer on it is cut with it within the bound, not one bound
// for some and another for the rest; what they held goes back.
TEST(HttpServerWriteBound, EveryAnswerOfAStalledHttp2ConnectionIsCutWithinTheBound) {
  testing_support::DiagCapture lines;
  const ServerLimits limits = scaled_limits();
  TestServer s(limits);
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  const std::size_t lines_before = lines.taken().size();
  H2TestClient client(s.port(), H2TestClient::Windows{16u << 20, true, std::int32_t{256} << 20});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(client.open("GET", "/large?2"));
  ASSERT_TRUE(client.read_until(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return client.stream(id).status != 0; }); },
      20s));
  const auto stopped = Clock::now();
  const CutTimes cut = watch_cuts(cut_before, 32, 30s, [&] { return client.unread(); });
  ASSERT_TRUE(cut.last) << metrics::METRICS.cut_deliveries.load() - cut_before;
  // None before its client stopped for the bound; all at once, within the
  // bound of the last byte its kernel took, the server's look an eighth of
  // the bound apart and a margin for a busy machine. On two processors
  // shared with four busy loops the cut came 1.66 to 1.70 s after the last
  // byte taken (the bound 1.5 s); a server that looked only when the bound
  // was due saw bytes taken just after one look a bound late, and cut 2.5
  // to 3.0 s after them.
  EXPECT_GE(*cut.first - stopped, limits.write_time);
  EXPECT_LT(*cut.last - *cut.first, limits.write_time / 2);
  EXPECT_LT(*cut.last - cut.last_taken, limits.write_time * 3 / 2);
  EXPECT_TRUE(eventually([&] { return s.body_bytes->held.load() == 0; }));
  std::size_t told = 0;
  const std::vector<std::string> all = lines.taken();
  for (std::size_t i = lines_before; i < all.size(); ++i) {
    if (all[i].find("\"answer_cut\"") != std::string::npos) ++told;
  }
  EXPECT_EQ(told, 32u);
}

// A client that keeps opening its windows but never reads its socket:
// whatever it tells the server it took, the socket shows nothing
// acknowledged, and the connection is cut within the bound, the answers
// waiting in it and the one still being gathered with it, and what they
// held goes back.
TEST(HttpServerWriteBound, WindowUpdatesWithoutReadingAreCutWithinTheBound) {
  const ServerLimits limits = scaled_limits();
  TestServer s(limits);
  s.seen.handler_cancelled = false;
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  H2TestClient client(s.port(), H2TestClient::Windows{65535, false, std::nullopt, 64 * 1024});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(client.open("GET", "/large?8"));
  // Gathered for longer than the bound and the margin.
  client.open("GET", "/late?10000");
  const auto began = Clock::now();
  ASSERT_TRUE(eventually([&] { return s.body_bytes->held.load() >= (32u << 20); }));
  const CutTimes cut =
      watch_cuts(cut_before, 4, 30s, [&] { return client.unread(); }, [&] { client.reopen(1 << 20); });
  ASSERT_TRUE(cut.last) << metrics::METRICS.cut_deliveries.load() - cut_before;
  EXPECT_GE(*cut.first - began, limits.write_time);
  EXPECT_LT(*cut.last - cut.last_taken, 3 * limits.write_time);
  EXPECT_TRUE(eventually([&] { return s.body_bytes->held.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return s.seen.handler_cancelled.load(); }));
}

// A cut answer is never silent: it leaves its line (the request, the
// transport, the bytes delivered, why) and counts in the metrics, whether
// its client stopped reading (cut at the stall bound) or reads too slowly
// to finish in hours (cut by the floor rate though it never stalls).
TEST(HttpServerWriteBound, ACutAnswerLeavesItsLineAndCount) {
  testing_support::DiagCapture lines;
  struct Case {
    const char* name;
    bool http2;
    // The floor over windows of 600 ms (0: none): the HTTP/2 reader below
    // takes 16 KiB a 100 ms, far below 512 KiB/s, without ever stalling.
    std::uint64_t min_rate;
    const char* transport;
    const char* reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 client that never reads", false, 0, "http1", "no_progress"},
      {"HTTP/2 client that reads below the floor", true, 512 * 1024, "http2", "below_floor_rate"},
  };
  for (const Case& c : cases) {
    ServerLimits limits;
    limits.write_time = 500ms;
    limits.write_min_rate = c.min_rate;
    limits.write_rate_window = 600ms;
    TestServer s(limits);
    const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
    const std::size_t before = lines.taken().size();
    std::size_t size = 0;
    if (c.http2) {
      size = 8u << 20;
      testing_support::H2TestClient client(s.port(), testing_support::H2TestClient::Windows{16384, true});
      const std::int32_t id = client.open("GET", "/large?8");
      paced_h2_read(client, {id}, 100ms, 20s);
      // Its stream reset, or its connection closed: the socket, which holds
      // little at a time, is as slow as the stream.
      EXPECT_TRUE(client.stream(id).reset == std::optional<std::uint32_t>(NGHTTP2_CANCEL) || client.closed())
          << c.name;
      EXPECT_LT(client.stream(id).body.size(), size) << c.name;
    } else {
      size = 16u << 20;
      net::io_context io;
      net::ip::tcp::socket client = small_reader(io, s.port());
      net::write(client, net::buffer(std::string("GET /large?16 HTTP/1.1\r\nhost: x\r\n\r\n")));
      // Read only once cut: what reaches the client then ends short.
      ASSERT_TRUE(eventually([&] { return metrics::METRICS.cut_deliveries.load() == cut_before + 1; }, 10s));
      const std::optional<std::size_t> received = read_to_end(client, 20s);
      ASSERT_TRUE(received) << c.name;
      EXPECT_LT(*received, size) << c.name;
    }
    ASSERT_TRUE(eventually([&] { return metrics::METRICS.cut_deliveries.load() == cut_before + 1; })) << c.name;
    const std::vector<std::string> all = lines.taken();
    std::vector<std::string> cut;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].find("\"answer_cut\"") != std::string::npos) cut.push_back(all[i]);
    }
    ASSERT_EQ(cut.size(), 1u) << c.name;
    const boost::json::object line = boost::json::parse(cut[0].substr(cut[0].find('{'))).as_object();
    EXPECT_EQ(line.at("method"), "GET") << c.name;
    EXPECT_EQ(line.at("route"), "/large") << c.name;
    EXPECT_EQ(line.at("transport"), c.transport) << c.name;
    EXPECT_EQ(line.at("reason"), c.reason) << c.name;
    const std::uint64_t delivered = line.at("delivered").to_number<std::uint64_t>();
    const std::uint64_t whole = line.at("size").to_number<std::uint64_t>();
    EXPECT_GT(delivered, 0u) << c.name;
    EXPECT_LT(delivered, whole) << c.name;
    EXPECT_GE(whole, size) << c.name;
  }
}

// The field's 2G link (16 KB/s), scaled as the bounds are.
constexpr std::size_t kFieldSlowLink = 1'600'000;

// Opens a second request on `client`'s connection once the first of `ids`
// (a 3 MiB answer) is a quarter of a MiB from its end.
void ask_again_near_the_end(H2TestClient& client, std::vector<std::int32_t>& ids) {
  if (ids.size() == 1 && client.stream(ids[0]).body.size() + (256u << 10) >= (3u << 20)) {
    ids.push_back(client.open("GET", "/large?1"));
  }
}

// An HTTP/2 client with the windows httpx opens reads a whole answer of
// 3 MiB at a steady 16 KB/s (the field's bounds, its idle time among them,
// scaled a hundredfold): the answer's last frames go into the socket long
// before the client has them. Near its end the client asks again on the
// same connection, as an SDK's next request on its shared client does.
// Whether the connection's idle time passes meanwhile (counted from when
// the last frame was made) or the server stops (its GOAWAY queued behind
// the unread bytes), the answer arrives whole and nothing is cut: a
// connection is idle only once its client has acknowledged everything, and
// one the server ends lingers until then, so the client's frames never
// meet a closed socket, whose reset would drop what it still held.
TEST(HttpServerConnectionEnd, AnHttp2ClientStillTakingItsAnswerGetsItWhole) {
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case& c : {Case{"past the idle time", false}, Case{"the server stopping", true}}) {
    ServerLimits limits = scaled_limits();
    limits.http2_idle = 750ms;
    TestServer s(limits);
    const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
    H2TestClient client(s.port(), H2TestClient::Windows{16u << 20, true, std::int32_t{16} << 20, 64 * 1024});
    std::vector<std::int32_t> ids{client.open("GET", "/large?3")};
    const std::int32_t first = ids[0];
    std::future<bool> stopped;
    const auto began = Clock::now();
    read_h2_at(client, ids, kFieldSlowLink, 30s, [&] {
      if (c.stop && !stopped.valid() && Clock::now() - began > 300ms) {
        stopped = std::async(std::launch::async, [&s] { return s.stop(20000ms); });
      }
      ask_again_near_the_end(client, ids);
    });
    EXPECT_TRUE(client.stream(first).ended) << c.name;
    EXPECT_FALSE(client.stream(first).reset) << c.name;
    EXPECT_EQ(client.stream(first).body.size(), 3u << 20) << c.name;
    EXPECT_GT(Clock::now() - began, 2 * limits.http2_idle) << c.name;
    if (c.stop) {
      // The stop's GOAWAY names the first stream as the last it serves: the
      // second is refused, and the stop ends once the client has it all.
      ASSERT_TRUE(stopped.valid()) << c.name;
      EXPECT_TRUE(stopped.get()) << c.name;
      EXPECT_TRUE(client.goaway()) << c.name;
    } else {
      ASSERT_EQ(ids.size(), 2u) << c.name;
      EXPECT_TRUE(client.stream(ids[1]).ended) << c.name;
      EXPECT_EQ(client.stream(ids[1]).body.size(), 1u << 20) << c.name;
      EXPECT_FALSE(client.goaway()) << c.name;
    }
    EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before) << c.name;
  }
}

// An HTTP/1.1 client reading a large answer slowly has sent its next
// request before it read the answer; the server stops meanwhile and ends
// the connection after the answer: the request it will not serve is read
// and dropped while the client takes the rest, rather than left unread,
// which makes the kernel answer the close with a reset that drops what the
// socket still held.
TEST(HttpServerConnectionEnd, AnHttp1AnswerStillBeingReadArrivesWholeWhenTheServerStops) {
  TestServer s(scaled_limits());
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  net::io_context io;
  net::ip::tcp::socket socket = small_reader(io, s.port(), 64 * 1024);
  net::write(socket, net::buffer(std::string("GET /large?6 HTTP/1.1\r\nhost: x\r\n\r\n")));
  std::this_thread::sleep_for(100ms);
  net::write(socket, net::buffer(std::string("GET /echo/a HTTP/1.1\r\nhost: x\r\n\r\n")));
  auto stopped = std::async(std::launch::async, [&s] {
    std::this_thread::sleep_for(300ms);
    return s.stop(20000ms);
  });
  const std::string got = read_in_bursts(socket, kFieldSlowLink / 10, 100ms, 30000ms);
  EXPECT_TRUE(stopped.get());
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.size() - head - 4, 6u << 20);
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

// What a client sends once its connection is ending is read and dropped
// while it takes its answer, up to the bound on what is dropped: past it
// the connection closes as one whose client left. The client asks for a
// 3 MiB answer that ends its connection, sends more bytes behind the
// request from the start, and reads at the field's slow link.
TEST(HttpServerConnectionEnd, WhatAClientSendsAsItsConnectionEndsIsDroppedUpToTheBound) {
  ServerLimits limits = scaled_limits();
  limits.early_answer_discard = 1u << 20;
  TestServer s(limits);
  struct Case {
    const char* name;
    std::size_t sent;
    bool whole;
  };
  for (const Case& c : {Case{"at the bound", 1u << 20, true}, Case{"past it", 3u << 20, false}}) {
    net::io_context io;
    net::ip::tcp::socket socket = small_reader(io, s.port(), 64 * 1024);
    net::write(socket, net::buffer(std::string("GET /large?3 HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
    // Sent while the client reads: the server takes none of it before the
    // answer is written.
    auto more = std::async(std::launch::async, [&socket, &c] {
      boost::system::error_code ignored;
      net::write(socket, net::buffer(std::string(c.sent, 'j')), ignored);
    });
    const std::string got = read_in_bursts(socket, kFieldSlowLink / 10, 100ms, 30000ms);
    boost::system::error_code ignored;
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    more.get();
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << c.name;
    EXPECT_EQ(got.size() - head - 4 == (3u << 20), c.whole) << c.name << ": " << got.size() - head - 4;
  }
}

// An answer whose last bytes its socket still holds when the connection is
// cut was cut with it, though the server had handed all of it over (its
// HTTP/2 stream ended, its HTTP/1.1 write done): its client stops reading
// a few frames short, and the write bound cuts the connection, while it is
// open or as it ends at a stop. The answer leaves its line and its count.
TEST(HttpServerConnectionEnd, AnAnswerItsSocketStillHeldWhenCutLeavesItsLine) {
  testing_support::DiagCapture lines;
  struct Case {
    const char* name;
    bool http2;
  };
  // What the client leaves unread, far more than its receive buffer holds:
  // the socket holds the rest.
  constexpr std::size_t kShort = 128u << 10;
  constexpr int kReceiveBuffer = 16 * 1024;
  for (const Case& c : {Case{"HTTP/2, its stream ended", true}, Case{"HTTP/1.1, at a stop", false}}) {
    TestServer s(scaled_limits());
    const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
    const std::size_t before = lines.taken().size();
    const auto cut = [&] { return metrics::METRICS.cut_deliveries.load() == cut_before + 1; };
    if (c.http2) {
      H2TestClient client(s.port(), H2TestClient::Windows{16u << 20, true, std::int32_t{16} << 20, kReceiveBuffer});
      const std::int32_t id = client.open("GET", "/large?1");
      ASSERT_TRUE(client.read_until([&] { return client.stream(id).body.size() + kShort >= (1u << 20); }, 10s));
      ASSERT_TRUE(eventually(cut, 10s)) << c.name;
    } else {
      net::io_context io;
      net::ip::tcp::socket socket = small_reader(io, s.port(), kReceiveBuffer);
      net::write(socket, net::buffer(std::string("GET /large?1 HTTP/1.1\r\nhost: x\r\n\r\n")));
      std::string got(1u << 20, '\0');
      std::size_t taken = 0;
      while (taken + kShort < got.size()) taken += socket.read_some(net::buffer(got.data() + taken, got.size() - taken));
      auto stopped = std::async(std::launch::async, [&s] { return s.stop(20000ms); });
      ASSERT_TRUE(eventually(cut, 10s)) << c.name;
      EXPECT_TRUE(stopped.get()) << c.name;
    }
    std::vector<std::string> told;
    const std::vector<std::string> all = lines.taken();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].find("\"answer_cut\"") != std::string::npos) told.push_back(all[i]);
    }
    ASSERT_EQ(told.size(), 1u) << c.name;
    const boost::json::object line = boost::json::parse(told[0].substr(told[0].find('{'))).as_object();
    EXPECT_EQ(line.at("route"), "/large") << c.name;
    EXPECT_EQ(line.at("transport"), c.http2 ? "http2" : "http1") << c.name;
    EXPECT_EQ(line.at("reason"), "no_progress") << c.name;
    // The whole answer, its head included on HTTP/1.1, where what the
    // socket's client acknowledged falls short of it.
    const std::uint64_t size = line.at("size").to_number<std::uint64_t>();
    EXPECT_GE(size, 1u << 20) << c.name;
    if (!c.http2) {
      EXPECT_LT(line.at("delivered").to_number<std::uint64_t>(), size) << c.name;
    }
  }
}

// The same HTTP/2 client while descriptors run short: past the high-water
// mark the connections idle longest are closed for new ones, but not one
// whose client is still taking what its socket holds (it goes to the back
// of the idle ones), so its answer, and the one it asks for next on the
// same connection, arrive whole; the silent connections go instead.
TEST(HttpServerConnectionEnd, AConnectionWhoseClientStillTakesItsAnswerIsNotShed) {
  ServerLimits limits = scaled_limits();
  limits.connection_high_water = 16;
  TestServer s(limits);
  const std::uint64_t cut_before = metrics::METRICS.cut_deliveries.load();
  H2TestClient client(s.port(), H2TestClient::Windows{16u << 20, true, std::int32_t{16} << 20, 64 * 1024});
  std::vector<std::int32_t> ids{client.open("GET", "/large?3")};
  net::io_context io;
  std::vector<net::ip::tcp::socket> silent;
  const auto began = Clock::now();
  read_h2_at(client, ids, kFieldSlowLink, 30s, [&] {
    // Once the answer's last frames are in the socket, the connection is
    // the one idle longest.
    if (silent.empty() && Clock::now() - began > 500ms) {
      for (int i = 0; i < 30; ++i) {
        silent.emplace_back(io);
        silent.back().connect({net::ip::make_address("127.0.0.1"), s.port()});
      }
    }
    ask_again_near_the_end(client, ids);
  });
  ASSERT_EQ(ids.size(), 2u);
  for (const std::int32_t id : ids) {
    EXPECT_TRUE(client.stream(id).ended) << id;
    EXPECT_FALSE(client.stream(id).reset) << id;
  }
  EXPECT_EQ(client.stream(ids[0]).body.size(), 3u << 20);
  EXPECT_EQ(client.stream(ids[1]).body.size(), 1u << 20);
  EXPECT_FALSE(client.goaway());
  std::size_t closed = 0;
  for (auto& c : silent) closed += closed_by_server(c, 200ms) ? 1 : 0;
  EXPECT_GE(closed, 8u);
  EXPECT_EQ(metrics::METRICS.cut_deliveries.load(), cut_before);
}

// Clients that never read streams of 64 KiB chunks: each holds what is being
// written to it and what waits behind that, a few chunks, however long its
// producer goes on (64 chunks waiting, and 64 more taken for a write, held
// 8 MiB each).
TEST(HttpServerBackPressure, AStalledReaderHoldsAFewChunksOverHttp1) {
  TestServer s;
  constexpr int kStreams = 20;
  net::io_context io;
  ASSERT_EQ(fetch(s.url("/echo/warm"), false).status, 200);
  const std::int64_t before = resident_bytes();
  std::vector<net::ip::tcp::socket> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.push_back(small_reader(io, s.port()));
    net::write(readers.back(), net::buffer(std::string("GET /firehose HTTP/1.1\r\nhost: x\r\n\r\n")));
  }
  // Until every producer waits: nothing produced for a while.
  int last = -1;
  for (int i = 0; i < 100 && s.seen.produced.load() != last; ++i) {
    last = s.seen.produced.load();
    std::this_thread::sleep_for(200ms);
  }
  const std::int64_t rise = resident_bytes() - before;
  EXPECT_LT(rise, kStreams * (std::int64_t{1} << 20)) << s.seen.produced.load() << " chunks produced";
  EXPECT_FALSE(s.seen.producer_refused.load());
}

// Past the high-water mark of open connections, each one accepted closes
// the connection idle longest: kept-alive ones and ones that never sent a
// byte alike, never one being served, and a new client is served.
TEST(HttpServerConnectionReserve, IdleConnectionsMakeRoomForNewOnes) {
  ServerLimits limits;
  limits.connection_high_water = 16;
  TestServer s(limits);
  net::io_context io;
  auto busy = std::async(std::launch::async, [&] { return fetch(s.url("/slow"), false); });
  ASSERT_TRUE(eventually([&] { return s.seen.handler_started.load(); }));
  std::vector<net::ip::tcp::socket> kept;
  for (int i = 0; i < 4; ++i) {
    kept.emplace_back(io);
    kept.back().connect({net::ip::make_address("127.0.0.1"), s.port()});
    net::write(kept.back(), net::buffer(std::string("GET /echo/a HTTP/1.1\r\nhost: x\r\n\r\n")));
    std::string answer;
    char buf[4096];
    while (answer.find('}') == std::string::npos) answer.append(buf, kept.back().read_some(net::buffer(buf)));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
  // A connection counts as idle once its loop has seen its answer's write
  // complete, which a busy machine may run a little after the client read
  // the answer: the silent ones must come after, or they would be the
  // longer idle.
  std::this_thread::sleep_for(200ms);
  std::vector<net::ip::tcp::socket> silent;
  for (int i = 0; i < 30; ++i) {
    silent.emplace_back(io);
    silent.back().connect({net::ip::make_address("127.0.0.1"), s.port()});
  }
  EXPECT_EQ(fetch(s.url("/echo/new"), false).status, 200);
  for (auto& k : kept) EXPECT_TRUE(closed_by_server(k, 5000ms));
  // 1 served, 4 kept alive and 31 silent (the new client's included): past
  // the mark of 16 the idle went, the longest idle first (connections start
  // on their own loops, so those accepted close together may swap places),
  // and no more than the mark asks.
  std::size_t open = 0;
  for (auto& c : silent) open += closed_by_server(c, 200ms) ? 0 : 1;
  EXPECT_LE(open, 16u);
  EXPECT_GE(open, 8u);
  EXPECT_EQ(busy.get().status, 200);
  EXPECT_TRUE(s.seen.handler_finished.load());
}

namespace {

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const std::size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// A header block as HEADERS and CONTINUATION frames of at most 16 KiB.
std::string h2_header_block(std::uint32_t stream, std::string_view block) {
  std::string out;
  constexpr std::size_t kFrame = 16384;
  for (std::size_t at = 0; at < block.size(); at += kFrame) {
    const bool first = at == 0;
    const bool last = at + kFrame >= block.size();
    std::uint8_t flags = (first ? NGHTTP2_FLAG_END_STREAM : 0) | (last ? NGHTTP2_FLAG_END_HEADERS : 0);
    out += h2_frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream, block.substr(at, kFrame));
  }
  return out;
}

}  // namespace

// A header block that adds one 4,000-byte field to the compression table,
// then names it by one byte 100,000 times, in each block of a connection:
// decoding every field cost seconds of processor for each megabyte sent
// (the 431 came after). Now a block stops being decoded once it is past the
// head limit by more than its wire bytes account for: its stream is reset,
// the fourth such block ends the connection with ENHANCE_YOUR_CALM, and the
// processor time follows the bytes sent.
TEST(HttpServerHttp2Headers, ABlockNamingALargeTableEntryOverAndOverCostsItsWireBytes) {
  TestServer s;
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // :method GET, :scheme http, :path /, :authority t (not indexed).
  const std::string pseudo = std::string("\x82\x86\x84\x01\x01t", 6);
  // x-big: 4,000 bytes, indexed: the first dynamic table entry (62).
  const std::string add = std::string("\x40\x05" "x-big" "\x7f\xa1\x1e") + std::string(4000, 'a');
  const std::string refs(100'000, '\xbe');
  std::uint64_t wire = 0;
  const auto cpu_before = cpu_time();
  for (int connection = 0; connection < 8; ++connection) {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), s.port()});
    std::string out(kPreface);
    out += h2_frame(NGHTTP2_SETTINGS, 0, 0, {});
    for (std::uint32_t stream = 1; stream <= 5; stream += 2) {
      out += h2_header_block(stream, pseudo + (stream == 1 ? add : std::string()) + refs);
    }
    // The fourth block ends the connection in its first frame: what would
    // follow is not sent, so that the server closes with nothing unread
    // (which would reset the connection before its GOAWAY is read here).
    out += h2_header_block(7, pseudo + refs).substr(0, 9 + 16384);
    boost::system::error_code ec;
    wire += net::write(socket, net::buffer(out), ec);
    // Until the server closes the connection, or a while passes.
    std::string in;
    char buf[16384];
    const auto give_up = Clock::now() + 10s;
    while (Clock::now() < give_up) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::size_t n = socket.read_some(net::buffer(buf), ec);
      if (ec) break;
      in.append(buf, n);
    }
    std::set<std::uint32_t> reset;
    std::optional<std::uint32_t> goaway;
    for (std::size_t at = 0; at + 9 <= in.size();) {
      auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(in[at + i])}; };
      const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      const std::uint32_t stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
      if (at + 9 + length > in.size()) break;
      auto word = [&](std::size_t i) { return (byte(9 + i) << 24) | (byte(10 + i) << 16) | (byte(11 + i) << 8) | byte(12 + i); };
      if (byte(3) == NGHTTP2_RST_STREAM) reset.insert(stream);
      if (byte(3) == NGHTTP2_GOAWAY) goaway = word(4);
      EXPECT_NE(byte(3), NGHTTP2_HEADERS) << "stream " << stream << " was answered";
      at += 9 + length;
    }
    EXPECT_EQ(reset, (std::set<std::uint32_t>{1, 3, 5})) << connection;
    EXPECT_EQ(goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << connection;
  }
  const double seconds = std::chrono::duration<double>(cpu_time() - cpu_before).count();
  const double megabytes = static_cast<double>(wire) / 1e6;
  EXPECT_LT(seconds, 1.0 * megabytes) << seconds << " s of processor for " << megabytes << " MB";
  EXPECT_EQ(fetch(s.url("/echo/a"), true).status, 200);
}
