/*
 * Runs the upstream open functions against a scripted local provider, then checks the request that
 * arrived there and the result or Failure that came back. A test fills in a Call, open() runs it
 * as a coroutine on RunTime, and the Opened it returns holds either a status and body or a
 * failure. The error tests go through classify(), which queues one scripted reply, calls open()
 * and hands back the failure. Requests are read back by index from the provider, so the order of
 * opens within a test matters, as does queueing a reply before the open it is meant for.
 */
#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "deployment_wire/deployment_wire.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "net/fake_provider.h"
#include "net/run_time.h"
#include "upstream/open.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dialects::Dialect;
using errors::Failure;
using errors::FailureClass;
using testing_support::FakeProvider;
using testing_support::ReplyStep;
using testing_support::RunTime;
using testing_support::ScriptedReply;
using upstream::network::UpstreamClient;

// The guard is off by default because FakeProvider's plain HTTP URL is one the guard refuses, as
// GuardRefusalsAreTransportFailures shows. With it on, the requests of the other tests would fail
// before connecting.
UpstreamClient make_client(RunTime& rt, bool guard = false) {
  upstream::network::ClientSettings s;
  s.public_upstreams_only = guard;
  auto c = UpstreamClient::build(rt.executor(), s);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Text that does not parse fails the test but still yields a null value, so the caller carries on
// to its own checks.
boost::json::value json(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v.has_value());
  return v ? *v : boost::json::value();
}

// A failed open sets failure and leaves status and body empty; a successful one sets status and
// leaves failure empty. Tests can therefore compare status directly, since an empty optional never
// equals 200.
struct Opened {
  std::optional<std::uint16_t> status;  // the 2xx response
  std::string body;
  std::optional<Failure> failure;
  std::chrono::steady_clock::duration took{};
};

// The defaults make a complete request apart from the URL, so a test sets just the fields it is
// about. One Call can be changed and opened again, and whatever was not reset carries over to the
// next request.
struct Call {
  std::string url;
  upstream::HeaderMap headers;
  std::string key = "idem-1";
  boost::json::value payload = json(R"({"model":"m-1","input":"hi"})");
  // When set, it is sent in place of payload. It has no effect when decision is true, because that
  // branch of open() builds its body from payload.
  std::optional<std::string> raw_body;
  Dialect dialect = Dialect::openai_compatible;
  upstream::TimeLimit limit = 5s;
  bool decision = false;
};

// The coroutine captures by reference, which holds because run() hands back the finished result
// before this frame ends. The closure itself is a temporary that lives until the whole return
// expression is done, so the captures stay valid across every suspension.
Opened open(RunTime& rt, const UpstreamClient& client, const Call& c) {
  return rt.run([&]() -> asio::awaitable<Opened> {
    Opened out;
    auto started = std::chrono::steady_clock::now();
    std::optional<std::string_view> raw;
    // The view points into the Call and copies nothing. An absent raw_body stays nullopt, which is
    // different from a raw body that is present but empty.
    if (c.raw_body) raw = *c.raw_body;
    // (g++ 12 mishandles co_await inside a conditional expression.)
    std::optional<upstream::OpenResult> opened;
    // Both branches fill the same optional, so the code after them treats decision and ordinary
    // opens alike.
    if (c.decision) {
      opened.emplace(co_await upstream::open_decision_stream(c.limit, client, c.url, c.headers, c.key, c.payload,
                                                             upstream::written_body(c.payload, std::nullopt),
                                                             c.dialect));
    } else {
      opened.emplace(co_await upstream::open_stream(c.limit, client, c.url, c.headers, c.key,
                                                    c.payload, raw, c.dialect));
    }
    upstream::OpenResult& r = *opened;
    // Taken before the body is read, so took covers the wait for the response head and a slow body
    // does not distort the time limit checks.
    out.took = std::chrono::steady_clock::now() - started;
    if (!r) {
      out.failure = r.error();
      co_return out;
    }
    out.status = r->status();
    for (;;) {
      auto chunk = co_await r->read_chunk();
      // The outer test catches a read error and the inner one the end of the body. Either ends the
      // loop, so body holds whatever had arrived by then.
      if (!chunk || !*chunk) break;
      out.body += **chunk;
    }
    co_return out;
  }());
}

TEST(OpenUpstream, SendsExactlyOneIdempotencyKeyAndEveryOtherHeader) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  Call c;
  c.url = provider.url();
  // The map keeps names that differ just in case as separate entries. Both idempotency spellings
  // must give way to the single value from c.key, while both x-case values must reach the
  // provider.
  c.headers = {{"IDEMPOTENCY-KEY", "from-rung"}, {"idempotency-key", "from-dispatch"},
               {"X-Case", "1"}, {"x-case", "2"}, {"Authorization", "Bearer k"}};
  auto r = open(rt, client, c);
  ASSERT_EQ(r.status, 200);
  auto req = provider.requests().at(0);
  EXPECT_EQ(req.values("idempotency-key"), std::vector<std::string>{"idem-1"});
  auto cases = req.values("x-case");
  // Sorted because the order in which the two values arrive is not part of what is checked.
  std::sort(cases.begin(), cases.end());
  EXPECT_EQ(cases, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req.values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.body, R"({"model":"m-1","input":"hi"})");

  // The headers still hold two idempotency keys here, so the empty result shows that the caller's
  // copies are dropped for this dialect as well as c.key.
  c.dialect = Dialect::quillet_velmora;
  ASSERT_EQ(open(rt, client, c).status, 200);
  EXPECT_TRUE(provider.requests().at(1).values("idempotency-key").empty());

  c.dialect = Dialect::openai_compatible;
  // An empty key is still a key: the header goes out with an empty value instead of being left
  // out.
  c.key = "";
  ASSERT_EQ(open(rt, client, c).status, 200);
  EXPECT_EQ(provider.requests().at(2).values("idempotency-key"), std::vector<std::string>{""});
}

TEST(OpenUpstream, RawBodyGoesOutByteForByteAndContentTypeIsTheCallers) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  Call c;
  c.url = provider.url();
  // The length is given because the second byte is NUL and would otherwise end the string after
  // one byte. It counts 2 binary bytes, 9 of text and the final CR LF, 13 in total.
  c.raw_body = std::string("\xff\x00{\"a\": 1 }\r\n", 13);
  ASSERT_EQ(open(rt, client, c).status, 200);
  auto req = provider.requests().at(0);
  EXPECT_EQ(req.body, *c.raw_body);
  // The application/json default belongs to bodies written from payload. A raw body gets no
  // content type unless the caller supplies one.
  EXPECT_TRUE(req.values("content-type").empty());

  // Back to a body written from payload, this time with a content type from the caller, which must
  // win over the default and not be sent beside it.
  c.raw_body.reset();
  c.headers = {{"Content-Type", "text/plain"}};
  ASSERT_EQ(open(rt, client, c).status, 200);
  EXPECT_EQ(provider.requests().at(1).values("content-type"),
            std::vector<std::string>{"text/plain"});
}

TEST(OpenUpstream, UploadsCarryTheKeyForEveryDialectAndTheRoutesContentType) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  // Both the content type and the key clash with arguments passed to open_upload, in other letter
  // cases. The arguments must win, leaving one value for each name.
  upstream::HeaderMap headers = {{"content-TYPE", "x/rung"}, {"Idempotency-Key", "rung"},
                                 {"authorization", "Bearer k"}};
  auto r = rt.run([&]() -> asio::awaitable<bool> {
    // open_upload takes no dialect, so nothing here can hold the key back the way open_stream does
    // for quillet_velmora.
    auto opened = co_await upstream::open_upload(5s, client, provider.url(), headers, "up-1",
                                                 "multipart/form-data; boundary=b", "bytes");
    co_return opened.has_value();
  }());
  ASSERT_TRUE(r);
  auto req = provider.requests().at(0);
  EXPECT_EQ(req.values("idempotency-key"), std::vector<std::string>{"up-1"});
  EXPECT_EQ(req.values("content-type"),
            std::vector<std::string>{"multipart/form-data; boundary=b"});
  EXPECT_EQ(req.body, "bytes");
}

TEST(OpenUpstream, WaitsNoLongerThanTheTimeLimitForTheHead) {
  FakeProvider provider;
  // One silent reply is queued for each pass of the loop below.
  provider.script(ScriptedReply::never());
  provider.script(ScriptedReply::never());
  RunTime rt;
  auto client = make_client(rt);
  Call c;
  c.url = provider.url();
  // The first limit runs out during the wait; the second has already run out when the open starts.
  for (auto limit : {upstream::TimeLimit(300ms), upstream::TimeLimit(0)}) {
    c.limit = limit;
    auto r = open(rt, client, c);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->failure_class, FailureClass::timeout);
    EXPECT_EQ(r.failure->safe_message, "provider did not send response headers in time");
    // A timeout allows a move to another deployment but not a second try on the same one.
    EXPECT_TRUE(r.failure->failover_eligible);
    EXPECT_FALSE(r.failure->retryable_same_deployment);
    EXPECT_FALSE(r.failure->provider_detail);
    // For the 300 ms limit the open must take at least 300 ms and less than 1.3 s. The upper bound
    // catches an open that falls back to some longer wait.
    EXPECT_GE(r.took, limit);
    EXPECT_LT(r.took, limit + 1s);
  }
}

// The first open succeeds so that a connection is ready for reuse. The later opens then have no
// connect step to hold them up, and a request sent despite the spent limit would show in the
// provider's count.
TEST(OpenUpstream, NothingIsSentOnceTheTimeLimitRanOut) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  Call c;
  c.url = provider.url();
  ASSERT_EQ(open(rt, client, c).status, 200);  // leaves a pooled connection
  // A negative limit stands for a deadline that passed before the call, and must act like zero.
  for (auto limit : {upstream::TimeLimit(0), upstream::TimeLimit(-1s)}) {
    c.limit = limit;
    auto r = open(rt, client, c);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->failure_class, FailureClass::timeout);
  }
  std::this_thread::sleep_for(100ms);  // lets a wrong request arrive
  // The one request is the successful open at the top.
  EXPECT_EQ(provider.requests().size(), 1u);
}

// A caller that goes away while the head is awaited unwinds as a
// cancellation, never as a transport failure of the provider's.
TEST(OpenUpstream, ACancelledOpenUnwindsAsACancellation) {
  FakeProvider provider;
  provider.script(ScriptedReply::never());
  RunTime rt;
  auto client = make_client(rt);
  asio::cancellation_signal leave;
  std::promise<std::exception_ptr> ended;
  // The completion handler carries the cancellation slot, which is how leave.emit() reaches the
  // coroutine. The handler receives the exception that ended the coroutine, or null if it returned
  // normally.
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        auto opened = co_await upstream::open_stream(5s, client, provider.url(), {}, "k",
                                                     json(R"({"model":"m"})"), std::nullopt,
                                                     Dialect::openai_compatible);
        // Reached when open returns a value, be it a response or a failure, instead of throwing.
        // Either would mean the cancellation was turned into a result.
        ADD_FAILURE() << "open returned " << (opened ? "a response" : opened.error().safe_message);
      },
      asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
  // Gives the open time to send its request and start waiting for the head, so the cancellation
  // lands in that wait.
  std::this_thread::sleep_for(100ms);
  // Posted to the io context because a cancellation signal is not thread safe: it has to be
  // emitted where the coroutine runs, not from the test thread.
  asio::post(rt.io(), [&] { leave.emit(asio::cancellation_type::terminal); });
  auto future = ended.get_future();
  // The bounded wait turns a lost cancellation into a test failure instead of a hang.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  std::exception_ptr e = future.get();
  // A null pointer would mean that the coroutine finished normally, and rethrowing null is
  // undefined.
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

TEST(OpenUpstream, SendErrorsBecomeTransportFailuresWithTheOpenDetail) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  Call c;
  c.url = provider.url();
  // A line feed inside a value would start a new header line on the wire. The open must refuse it
  // before connecting, which the connection count of 0 below confirms.
  c.headers = {{"x-bad", "a\nb"}};
  auto bad = open(rt, client, c);
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->failure_class, FailureClass::transport);
  EXPECT_EQ(bad.failure->safe_message, "provider transport failed; retry the request");
  EXPECT_TRUE(bad.failure->retryable_same_deployment);
  EXPECT_TRUE(bad.failure->failover_eligible);
  EXPECT_EQ(bad.failure->provider_detail, "open failed: invalid HTTP header value");
  EXPECT_EQ(provider.connections(), 0u);

  // The inner scope borrows a port and releases it when gone is destroyed, leaving a port with no
  // listener so that the connect is refused.
  std::uint16_t closed_port;
  {
    FakeProvider gone;
    closed_port = gone.port();
  }
  // The bad header has to go first, or the open would stop at it again and not reach the connect.
  c.headers.clear();
  c.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  auto refused = open(rt, client, c);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->failure_class, FailureClass::transport);
  // Just the prefix is compared, since the rest is the connect error's own text and can differ
  // between systems.
  EXPECT_TRUE(refused.failure->provider_detail->starts_with("open connect failed: "))
      << *refused.failure->provider_detail;
}

TEST(OpenUpstream, GuardRefusalsAreTransportFailures) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt, true);
  Call c;
  c.url = provider.url();
  auto plain = open(rt, client, c);
  ASSERT_TRUE(plain.failure);
  EXPECT_EQ(plain.failure->safe_message,
            "provider endpoint is not allowed; configure a public HTTPS endpoint");
  EXPECT_FALSE(plain.failure->provider_detail);

  // An https URL gets past the check that stopped the plain one, so the refusal now comes from the
  // addresses that localhost resolves to. That is why this failure has a provider detail and the
  // first does not.
  c.url = "https://localhost:" + std::to_string(provider.port()) + "/v1";
  auto dns = open(rt, client, c);
  ASSERT_TRUE(dns.failure);
  EXPECT_EQ(dns.failure->failure_class, FailureClass::transport);
  EXPECT_EQ(dns.failure->provider_detail,
            "open connect failed: provider DNS must resolve only to public addresses");
  EXPECT_EQ(provider.connections(), 0u);
}

// One reply per case, classified.
struct Row {
  const char* name;
  // classify() moves the reply out, so a Row serves for one call.
  ScriptedReply reply;
  Dialect dialect = Dialect::openai_compatible;
  bool decision = false;
};

// The reply is queued before the open so that this request receives it. An unexpected success is
// reported under the row's name and yields a default Failure, which lets the caller's remaining
// checks run.
Failure classify(RunTime& rt, const UpstreamClient& client, FakeProvider& provider, Row row) {
  provider.script(std::move(row.reply));
  Call c;
  c.url = provider.url();
  c.dialect = row.dialect;
  c.decision = row.decision;
  auto r = open(rt, client, c);
  EXPECT_TRUE(r.failure) << row.name;
  return r.failure ? *r.failure : Failure{};
}

// The arguments are pasted in without escaping, so they must already be valid inside a JSON
// string; the not utf-8 row relies on this to place a raw byte. extra follows the message inside
// the error object and must start with its own comma. For example, code x1 and message no give
// {"error":{"code":"x1","message":"no"}}.
std::string error_body(std::string_view code, std::string_view message, std::string_view extra = "") {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + "\"" + std::string(extra) + "}}";
}

TEST(NonSuccessFailure, StatusOnlyRowsCarryHeadersAndRetryAfter) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);

  // 503: no body is read, even one that never ends.
  ScriptedReply slow = ScriptedReply::chunked(503, {{5s, "never read"}},
                                              {{"x-ratelimit-remaining-requests", "0"}});
  auto started = std::chrono::steady_clock::now();
  Failure f = classify(rt, client, provider, {"503", std::move(slow)});
  // The body's first chunk is due after 5 s, so finishing within 1 s shows that the open did not
  // wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(f.failure_class, FailureClass::provider_internal);
  EXPECT_EQ(f.provider_detail, "http 503");
  EXPECT_TRUE(f.retryable_same_deployment);
  ASSERT_TRUE(f.rate_limit_headers);
  EXPECT_EQ(jsonio::compact_json(*f.rate_limit_headers), R"({"x-ratelimit-remaining-requests":"0"})");

  f = classify(rt, client, provider, {"307", ScriptedReply::of(307, "", {{"Location", "/x"}})});
  EXPECT_EQ(f.failure_class, FailureClass::provider_internal);
  EXPECT_EQ(f.safe_message, "provider returned an unexpected status; retry the request");
  EXPECT_EQ(f.provider_detail, "http 307");
  // One request for the 503 and one for the 307: the redirect to /x was not followed.
  EXPECT_EQ(provider.requests().size(), 2u);

  f = classify(rt, client, provider, {"429 seconds", ScriptedReply::of(429, "", {{"Retry-After", "30"}})});
  EXPECT_EQ(f.failure_class, FailureClass::throttled);
  EXPECT_EQ(f.retry_after_seconds, 30u);
  EXPECT_EQ(f.provider_detail, "http 429");
  EXPECT_EQ(jsonio::compact_json(*f.rate_limit_headers), R"({"retry-after":"30"})");

  // A wait of zero counts as no hint, so the field stays empty instead of holding 0.
  f = classify(rt, client, provider, {"429 zero", ScriptedReply::of(429, "", {{"Retry-After", "0"}})});
  EXPECT_FALSE(f.retry_after_seconds);

  // The header carries an absolute time in whole seconds, and the clock moves on before it is read
  // back. A date 91 s ahead may thus come out as 90 or 89, hence the range below.
  std::time_t ahead = std::time(nullptr) + 91;
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&ahead));
  f = classify(rt, client, provider, {"429 date", ScriptedReply::of(429, "", {{"Retry-After", date}})});
  ASSERT_TRUE(f.retry_after_seconds);
  EXPECT_GE(*f.retry_after_seconds, 89u);
  EXPECT_LE(*f.retry_after_seconds, 91u);

  // A quota code that arrives after the 0.25 s budget is not seen.
  f = classify(rt, client, provider,
               {"429 slow", ScriptedReply::chunked(429, {{600ms, error_body("insufficient_quota", "x")}})});
  EXPECT_EQ(f.failure_class, FailureClass::throttled);

  // The same code in a 400 gives provider_quota under the default dialect, as BodyRows shows. For
  // this dialect the class comes from the status alone and no detail is kept.
  f = classify(rt, client, provider,
               {"velmora 400", ScriptedReply::of(400, error_body("insufficient_quota", "x")),
                Dialect::quillet_velmora});
  EXPECT_EQ(f.failure_class, FailureClass::invalid_request);
  EXPECT_FALSE(f.provider_detail);
}

TEST(NonSuccessFailure, BodyRows) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  std::string padded_quota = error_body("insufficient_quota", "x");
  // Pads the body with spaces, which JSON allows after a value, to exactly 16384 bytes. At that
  // size the quota code is still found; one more space makes 16385 and the reply is classified as
  // a plain 400.
  std::string exact = padded_quota + std::string(16384 - padded_quota.size(), ' ');
  struct Expect {
    FailureClass cls;
    // Compared as an optional, so nullopt demands that no detail is set.
    std::optional<std::string> detail;
    bool failover = false;
  };
  // Where a quota row has a detail, the 429 and 403 rows show the error code after the status,
  // while the 400 rows show the message. That is why the padded body expects "http 400: x".
  struct Case {
    Row row;
    Expect expect;
  } cases[] = {
      {{"429 quota", ScriptedReply::of(429, error_body("insufficient_quota", "no money"))},
       {FailureClass::provider_quota, "http 429: insufficient_quota", true}},
      {{"429 numeric quota", ScriptedReply::of(429, error_body("1113", "no money"))},
       {FailureClass::provider_quota, std::nullopt, true}},
      {{"429 named", ScriptedReply::of(429, error_body("rate_limit_exceeded", "slow"))},
       {FailureClass::throttled, "http 429: rate_limit_exceeded", true}},
      {{"400 at the size limit", ScriptedReply::of(400, exact)},
       {FailureClass::provider_quota, "http 400: x", true}},
      {{"400 past the size limit", ScriptedReply::of(400, exact + " ")},
       {FailureClass::invalid_request, std::nullopt, false}},
      {{"400 not utf-8", ScriptedReply::of(400, error_body("insufficient_quota", "\xff"))},
       {FailureClass::invalid_request, std::nullopt, false}},
      {{"400 account block", ScriptedReply::of(400, "Your account HAS BEEN BLOCKED FOR A PREVIOUS POLICY VIOLATION")},
       {FailureClass::provider_authentication, "http 400: account_policy_block", true}},
      {{"403 blank routing step",
        ScriptedReply::of(403, R"({"error":{"metadata":{"routing_funnel":["a"],"failed_routing_step":"   "}}})")},
       {FailureClass::provider_authentication, "http 403", true}},
      {{"403 routing",
        ScriptedReply::of(403, R"({"error":{"metadata":{"routing_funnel":["a"],"failed_routing_step":"region"}}})")},
       {FailureClass::provider_not_found, std::nullopt, true}},
      {{"403 quota", ScriptedReply::of(403, error_body("billing_not_active", "x"))},
       {FailureClass::provider_quota, "http 403: billing_not_active", true}},
      {{"404 plain", ScriptedReply::of(404, "{}")},
       {FailureClass::provider_not_found, "http 404", true}},
      {{"400 model not found", ScriptedReply::of(400, error_body("model_not_found", "no such model"))},
       {FailureClass::provider_not_found, "http 400: model_not_found", true}},
      {{"400 quota by message", ScriptedReply::of(400, error_body("x1", "You have Insufficient Balance"))},
       {FailureClass::provider_quota, "http 400: You have Insufficient Balance", true}},
      {{"400 system message", ScriptedReply::of(400, error_body("bad_request", "System message must be at the beginning."))},
       {FailureClass::invalid_request, "System message must be at the beginning.", true}},
      {{"400 plain", ScriptedReply::of(400, error_body("invalid_request_error", "bad field"))},
       {FailureClass::invalid_request, "bad field", false}},
  };
  for (auto& c : cases) {
    std::string name = c.row.name;
    // Just the row is moved from; c.expect stays intact for the checks that follow.
    Failure f = classify(rt, client, provider, std::move(c.row));
    EXPECT_EQ(f.failure_class, c.expect.cls) << name << ": " << f.safe_message;
    EXPECT_EQ(f.provider_detail, c.expect.detail) << name;
    EXPECT_EQ(f.failover_eligible, c.expect.failover) << name;
    EXPECT_FALSE(f.retryable_same_deployment) << name;
  }
}

TEST(NonSuccessFailure, RefusalsReferencesAndEncryptedReasoning) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);

  // The first event uses CR LF and holds nothing of interest; the second uses bare LF and holds
  // the filter result. The refusal is found only if both line endings are accepted and the search
  // goes past the first event.
  std::string sse =
      "event: x\r\ndata: {\"note\":1}\r\n\r\n"
      "data: {\"choices\":[{\"index\":0,\"finish_reason\":\"content_filter\"}]}\n\n";
  Failure f = classify(rt, client, provider, {"400 sse filter", ScriptedReply::of(400, sse)});
  EXPECT_EQ(f.failure_class, FailureClass::refusal);
  EXPECT_EQ(f.refusal_reason, errors::RefusalReason::content_policy);
  EXPECT_EQ(f.provider_detail, "content_filter");

  // The code is the number 403, so the refusal has to be recognised from the message text.
  // Otherwise the reply would count as an ordinary 403.
  f = classify(rt, client, provider,
               {"403 gemini", ScriptedReply::of(403, R"({"error":{"code":403,"message":"Gemini blocked the request: PROHIBITED_CONTENT"}})")});
  EXPECT_EQ(f.failure_class, FailureClass::refusal);
  EXPECT_EQ(f.safe_message, "provider refused the request: content policy");
  EXPECT_EQ(f.refusal_reason, errors::RefusalReason::content_policy);

  f = classify(rt, client, provider,
               {"404 reference",
                ScriptedReply::of(404, R"({"error":{"type":"invalid_request_error","message":"Previous response with id 'resp_1' not found."}})"),
                Dialect::openai_responses});
  EXPECT_EQ(f.failure_class, FailureClass::invalid_request);
  EXPECT_EQ(f.safe_message,
            "the request references a provider-side item, response, or conversation the provider "
            "does not hold; resend that content inline");
  // Only the OpenAI family answers in that shape: the same body from another
  // dialect is a plain 404.
  f = classify(rt, client, provider,
               {"404 reference, another dialect",
                ScriptedReply::of(404, R"({"error":{"type":"invalid_request_error","message":"Previous response with id 'resp_1' not found."}})"),
                Dialect::anthropic_messages});
  EXPECT_EQ(f.failure_class, FailureClass::provider_not_found);

  // The flag depends on the dialect as well as the code: the next case sends the same code under
  // the default dialect and must leave it unset.
  f = classify(rt, client, provider,
               {"400 encrypted", ScriptedReply::of(400, error_body("invalid_encrypted_content", "cannot verify")),
                Dialect::openai_responses});
  EXPECT_EQ(f.failure_class, FailureClass::invalid_request);
  EXPECT_TRUE(f.encrypted_reasoning_rejected);
  f = classify(rt, client, provider,
               {"400 encrypted elsewhere", ScriptedReply::of(400, error_body("invalid_encrypted_content", "x"))});
  EXPECT_FALSE(f.encrypted_reasoning_rejected);

  // A refusal code takes precedence over the status, which by itself would make this an
  // invalid_request.
  f = classify(rt, client, provider,
               {"400 refusal code", ScriptedReply::of(400, error_body("cyber_policy", "blocked"))});
  EXPECT_EQ(f.failure_class, FailureClass::refusal);
  EXPECT_EQ(f.refusal_reason, errors::RefusalReason::cyber_policy);
}

TEST(NonSuccessFailure, DecisionRequestsReplaceThreeFlags) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  // The bodies are empty objects, so the status alone decides. 400, 401 and 422 count as the
  // provider rejecting the decision, and of the five statuses just 401 permits failover. The 429
  // differs from an ordinary one, which BodyRows expects to be eligible for failover.
  struct Case {
    int status;
    bool rejected;
    bool failover;
  } cases[] = {{422, true, false}, {401, true, true}, {400, true, false},
               {429, false, false}, {500, false, false}};
  for (const auto& c : cases) {
    Failure f = classify(rt, client, provider,
                         {"decision", ScriptedReply::of(c.status, "{}"), Dialect::quillet_velmora, true});
    EXPECT_EQ(f.decision_provider_rejected, c.rejected) << c.status;
    EXPECT_EQ(f.failover_eligible, c.failover) << c.status;
    EXPECT_FALSE(f.retryable_same_deployment) << c.status;
  }
}

// The 204 keeps its own status instead of being reported as 200, and the read loop in open() ends
// without adding any bytes.
TEST(OpenUpstream, NoContentIsASuccessWithAnEmptyBody) {
  FakeProvider provider;
  provider.script(ScriptedReply::of(204, ""));
  RunTime rt;
  auto client = make_client(rt);
  Call c;
  c.url = provider.url();
  auto r = open(rt, client, c);
  ASSERT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
}

TEST(OpenUpstream, RungFromAdmissionJsonOpensItsRequest) {
  FakeProvider provider;
  RunTime rt;
  auto client = make_client(rt);
  // The two rungs cover both body forms: the first has a payload and a stale key in capitals, the
  // second a raw body and a dialect that sends no key. The provider's URLs are spliced in because
  // they are known only at run time.
  std::string route_text = R"([{"provider":"p","deployment_id":"d","dialect":"openai_compatible",
    "url":")" + provider.url("/v1/chat/completions") + R"(","headers":{"Authorization":"Bearer rung",
    "IDEMPOTENCY-KEY":"stale"},"timeout_seconds":30,"idempotency_key":"rung-key",
    "upstream_payload":{"model":"m","messages":[],"stream":true}},
    {"provider":"p","deployment_id":"raw","dialect":"quillet_velmora","url":")" +
                           provider.url("/v1/raw") + R"(","headers":{"content-type":"text/x"},
    "timeout_seconds":30,"idempotency_key":"k2","upstream_body":"raw bytes"}])";
  auto route = deployment_wire::read_route(json(route_text));
  ASSERT_TRUE(route.has_value()) << route.error().text();
  for (const auto& rung : *route) {
    auto dialect = Dialect::from_str(rung.dialect);
    ASSERT_TRUE(dialect.has_value());
    // The dispatch headers replace rung headers of exactly the same name.
    upstream::HeaderMap headers = rung.headers;
    // The names match exactly or not at all, so the first rung now holds both "IDEMPOTENCY-KEY"
    // with stale and this entry with dispatch. Neither may be sent; the rung's own idempotency_key
    // has to replace both.
    headers["idempotency-key"] = "dispatch";
    std::optional<std::string_view> raw;
    if (rung.upstream_body) raw = *rung.upstream_body;
    bool opened = rt.run([&]() -> asio::awaitable<bool> {
      auto r = co_await upstream::open_stream(
          std::chrono::duration_cast<upstream::TimeLimit>(
              deployment_wire::bounded_duration(rung.timeout_seconds)),
          client, rung.url, headers, rung.idempotency_key, rung.upstream_payload, raw, *dialect);
      co_return r.has_value();
    }());
    EXPECT_TRUE(opened) << rung.deployment_id;
  }
  // Each run finishes before the next rung starts, so the requests are in route order.
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].values("idempotency-key"), std::vector<std::string>{"rung-key"});
  EXPECT_EQ(requests[0].values("authorization"), std::vector<std::string>{"Bearer rung"});
  // The payload is written compactly and its members keep the order they had in the route text.
  EXPECT_EQ(requests[0].body, R"({"model":"m","messages":[],"stream":true})");
  // The second rung has k2 as its key and dispatch in its headers, yet its dialect must let
  // neither through.
  EXPECT_TRUE(requests[1].values("idempotency-key").empty());
  EXPECT_EQ(requests[1].values("content-type"), std::vector<std::string>{"text/x"});
  EXPECT_EQ(requests[1].body, "raw bytes");
}

}  // namespace
