// The explicit cache's provider requests against the fake provider: token
// counts, creations and expiry extensions, with their headers, bodies and
// bounded replies.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "net/google_cache_support.h"
#include "net/relay_support.h"
#include "waterfall/google_cache/provider/requests.h"

namespace {

namespace asio = boost::asio;
namespace provider = waterfall::google_cache::provider;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::RunTime;
using testing_support::ScriptedReply;

using Clock = std::chrono::steady_clock;

// Dereferences the parse result without testing it, so the text must be valid JSON. Use it for
// fixed documents written in the tests, not for replies that are meant to be malformed.
boost::json::value json(std::string_view text) { return *jsonio::parse(text); }

// Member order matters: the client is built from `rt`, and the rung and endpoint take their URLs
// from `fake`, so both sources have to be declared ahead of them. The rung and endpoint are plain
// members that a test may edit before a call, which is how the tests below change the query, the
// headers or the port.
struct Fixture {
  FakeProvider fake;
  RunTime rt;
  upstream::network::UpstreamClient client = testing_support::make_client(rt);
  deployment_wire::DeploymentWire rung = testing_support::cache_rung(fake);
  waterfall::google_cache::CacheEndpoint endpoint = testing_support::cache_endpoint_of(fake);

  // Runs the request to its end on `rt` and hands back its optional. An empty result stands for
  // every way the count can be unusable, so the tests can't tell a bad status from a bad body
  // here.
  std::optional<std::uint64_t> count(const boost::json::value& payload) {
    return rt.run(provider::count_tokens(client, rung, payload, Clock::now() + 5s));
  }
  // `limit` is a duration, turned into an absolute deadline at the moment of the call. The payload
  // carries the expiry as text and `expires_at` carries it as a number, so a caller must keep the
  // two in step.
  provider::Creation create(const boost::json::value& payload, double expires_at,
                            Clock::duration limit = 5s) {
    return rt.run(provider::create(client, rung, endpoint, payload, expires_at, Clock::now() + limit));
  }
  // The resource name is fixed, so the renewal test expects `cachedContents/abc` in the request
  // path. `current` is the expiry that a successful reply has to move past.
  provider::Renewal renew(const waterfall::google_cache::RenewGrant& grant, double current) {
    return rt.run(provider::renew_resource(client, rung, endpoint, "cachedContents/abc", grant, current,
                                           Clock::now() + 30s));
  }
};

TEST(GoogleCacheProvider, CountsTokensAtTheCountMethodWithThePromptParts) {
  Fixture f;
  f.fake.script(ScriptedReply::of(200, R"({"totalTokens":4096})"));
  // The payload holds `model` and `ttl`, which the expected body leaves out, and lists `contents`
  // ahead of `systemInstruction`, which the expected body turns round. The comparison therefore
  // checks both the choice of members and their order.
  const auto payload = json(
      R"({"model":"m","contents":[{"parts":[{"text":"hi"}]}],"ttl":"1s","systemInstruction":{"parts":[]},"toolConfig":{}})");
  EXPECT_EQ(f.count(payload), 4096u);
  const auto req = f.fake.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  // The rung's URL ends in `m:streamGenerateContent?alt=sse&key=K`. The method after the colon is
  // swapped for `countTokens`, `alt` goes and `key` stays.
  EXPECT_EQ(req.target, "/v1beta/models/m:countTokens?key=K");
  EXPECT_EQ(req.body, R"({"systemInstruction":{"parts":[]},"contents":[{"parts":[{"text":"hi"}]}],"toolConfig":{}})");
  // The rung also carries `Content-Type: text/plain` and an `Idempotency-Key`. The API key header
  // passes through, the content type is replaced rather than sent twice, and the idempotency key
  // is left out.
  EXPECT_EQ(req.values("x-goog-api-key"), std::vector<std::string>{"secret"});
  EXPECT_EQ(req.values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(req.values("idempotency-key").empty());

  // All four arrive with status 200, so the body alone has to rule them out: a fraction, a
  // negative number, a missing member and text that is not JSON.
  for (std::string body : {R"({"totalTokens":1.5})", R"({"totalTokens":-1})", R"({"other":1})", "not json"}) {
    f.fake.script(ScriptedReply::of(200, body));
    EXPECT_FALSE(f.count(payload)) << body;
  }
  // The body would be a valid count of 1, so only the status can empty the result.
  f.fake.script(ScriptedReply::of(500, R"({"totalTokens":1})"));
  EXPECT_FALSE(f.count(payload));
}

TEST(GoogleCacheProvider, CountKeepsOnlyTheRungsKeyOfItsQuery) {
  Fixture f;
  // A rung that authenticates by its query key alone.
  f.rung.headers.clear();
  // The second row puts the key first and gives it both `%2B` and `+`; they must arrive as
  // written, since decoding and encoding again could change the key. The third row has no key, and
  // then the target has no question mark either.
  struct Case {
    const char* query;
    const char* target;
  } cases[] = {
      {"?alt=sse&key=K", "/v1beta/models/m:countTokens?key=K"},
      {"?key=a%2Bb+c&alt=sse&x=1", "/v1beta/models/m:countTokens?key=a%2Bb+c"},
      {"?alt=sse", "/v1beta/models/m:countTokens"},
  };
  const auto payload = json(R"({"contents":[]})");
  for (const Case& c : cases) {
    f.rung.url = f.fake.url(std::string("/v1beta/models/m:streamGenerateContent") + c.query);
    f.fake.script(ScriptedReply::of(200, R"({"totalTokens":3})"));
    EXPECT_EQ(f.count(payload), 3u) << c.query;
    // The fake keeps the requests of earlier rows, so the newest one is at the back.
    EXPECT_EQ(f.fake.requests().back().target, c.target);
  }
}

TEST(GoogleCacheProvider, CreationChecksTheReplyAndRecordsTheStatus) {
  Fixture f;
  double expires = 0;
  // `timestamp_in` rounds down to a whole second and writes the same instant to `expires`, so the
  // text and the number agree exactly.
  const std::string expire_time = testing_support::timestamp_in(120, &expires);
  double made = 0;
  const std::string create_time = testing_support::timestamp_in(-1, &made);
  const auto payload = json(R"({"model":"models/m","expireTime":")" + expire_time + R"("})");
  // Each reply built here names the ordered expiry; only the name, create time and token count
  // vary, so a refusal can be traced to one of them.
  auto reply = [&](const std::string& name, const std::string& created, int tokens) {
    return R"({"name":")" + name + R"(","expireTime":")" + expire_time + R"(","createTime":")" + created +
           R"(","usageMetadata":{"totalTokenCount":)" + std::to_string(tokens) + "}}";
  };

  f.fake.script(ScriptedReply::of(200, reply("cachedContents/abc", create_time, 1200)));
  provider::Creation ok = f.create(payload, expires);
  EXPECT_EQ(ok.http_status, 200);
  ASSERT_TRUE(ok.created);
  EXPECT_EQ(ok.created->name, "cachedContents/abc");
  EXPECT_EQ(ok.created->expire_time, expire_time);
  EXPECT_EQ(ok.created->create_time, create_time);
  EXPECT_EQ(ok.created->total_tokens, 1200u);
  const auto req = f.fake.requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/cachedContents?key=K");
  // The payload goes out unchanged, in compact form.
  EXPECT_EQ(req.body, jsonio::compact_json(payload));
  EXPECT_TRUE(req.values("idempotency-key").empty());

  // A create time after the expiry is dropped; the creation still counts.
  double after = 0;
  f.fake.script(ScriptedReply::of(200, reply("cachedContents/abc", testing_support::timestamp_in(600, &after), 5)));
  provider::Creation odd = f.create(payload, expires);
  ASSERT_TRUE(odd.created);
  EXPECT_FALSE(odd.created->create_time);

  struct Refused {
    int status;
    std::string body;
  };
  // In turn: an error status, a name outside `cachedContents/`, a token count of zero, and a reply
  // with neither expiry nor usage.
  const Refused refused[] = {
      {400, R"({"error":{"code":400}})"},
      {200, reply("other/abc", create_time, 5)},
      {200, reply("cachedContents/abc", create_time, 0)},
      {200, R"({"name":"cachedContents/abc"})"},
  };
  for (const Refused& r : refused) {
    f.fake.script(ScriptedReply::of(r.status, r.body));
    provider::Creation c = f.create(payload, expires);
    // The status is kept even when nothing was created, so a caller can tell a 400 from a 200 with
    // an unusable body.
    EXPECT_EQ(c.http_status, r.status) << r.body;
    EXPECT_FALSE(c.created) << r.body;
  }
  // A later expiry than ordered is refused too.
  f.fake.script(ScriptedReply::of(200, reply("cachedContents/abc", create_time, 5)));
  // The reply still names `expire_time`; lowering the ordered instant by 1 makes that same reply
  // one second too late.
  EXPECT_FALSE(f.create(payload, expires - 1).created);

  // A lapse keeps the status that arrived.
  ScriptedReply slow = ScriptedReply::chunked(200, {{1500ms, reply("cachedContents/abc", create_time, 5)}});
  f.fake.script(std::move(slow));
  // The body is held back for 1500 ms against a limit of 300 ms, so the deadline passes after the
  // status and before the body.
  provider::Creation lapsed = f.create(payload, expires, 300ms);
  EXPECT_EQ(lapsed.http_status, 200);
  EXPECT_FALSE(lapsed.created);
}

TEST(GoogleCacheProvider, ReplyBodiesAreBoundedTo64KiB) {
  Fixture f;
  // Trailing spaces leave the JSON valid, so size is the only thing that varies. `size` must be at
  // least the 17 bytes of the object, or the unsigned subtraction would wrap.
  auto padded = [](std::size_t size) {
    std::string body = R"({"totalTokens":7})";
    body.append(size - body.size(), ' ');
    return body;
  };
  const auto payload = json(R"({"contents":[]})");
  f.fake.script(ScriptedReply::of(200, padded(65'536)));
  EXPECT_EQ(f.count(payload), 7u);
  f.fake.script(ScriptedReply::of(200, padded(65'537)));
  EXPECT_FALSE(f.count(payload));
  // Without a declared length the bound holds while reading.
  f.fake.script(ScriptedReply::chunked(200, {{0ms, padded(40'000)}, {0ms, std::string(30'000, ' ')}}));
  // Neither chunk exceeds 65,536 bytes by itself, but together they make 70,000, so the bound has
  // to apply to the running total.
  EXPECT_FALSE(f.count(payload));
}

TEST(GoogleCacheProvider, RenewalOutcomes) {
  Fixture f;
  double granted = 0;
  waterfall::google_cache::RenewGrant grant{"op", 0, testing_support::timestamp_in(1800, &granted)};
  // `granted` is written while the grant's text is being made, so the numeric form is copied in
  // afterwards. Both forms must name the same second.
  grant.expires_at = granted;
  double current = 0;
  testing_support::timestamp_in(60, &current);
  double renewed_at = 0;
  // 1700 seconds lies between the current expiry at 60 and the granted one at 1800. The result has
  // to report this time from the reply, not the one that was asked for.
  const std::string renewed = testing_support::timestamp_in(1700, &renewed_at);

  f.fake.script(ScriptedReply::of(200, R"({"name":"cachedContents/abc","expireTime":")" + renewed + R"("})"));
  provider::Renewal ok = f.renew(grant, current);
  EXPECT_EQ(ok.outcome, provider::RenewOutcome::renewed);
  EXPECT_EQ(ok.expire_time, renewed);
  const auto req = f.fake.requests().at(0);
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.target, "/v1beta/cachedContents/abc?key=K&updateMask=expireTime");
  EXPECT_EQ(req.body, R"({"expireTime":")" + grant.expire_time + R"("})");
  EXPECT_EQ(req.values("x-goog-api-key"), std::vector<std::string>{"secret"});

  struct Case {
    int status;
    std::string body;
    provider::RenewOutcome outcome;
  };
  // A 403 is a definite failure. A 503, or a 200 whose body can't be used, leaves open whether the
  // expiry moved, so the outcome is unknown.
  const Case cases[] = {
      {403, "{}", provider::RenewOutcome::failed},
      {503, "{}", provider::RenewOutcome::unknown},
      {200, "not json", provider::RenewOutcome::unknown},
      // Not later than the current expiry.
      {200, R"({"expireTime":"2001-01-01T00:00:00Z"})", provider::RenewOutcome::unknown},
  };
  for (const Case& c : cases) {
    f.fake.script(ScriptedReply::of(c.status, c.body));
    EXPECT_EQ(f.renew(grant, current).outcome, c.outcome) << c.status << c.body;
  }
  const std::size_t sent = f.fake.requests().size();

  // A grant beyond an hour, or one whose two expiry forms disagree, is failed
  // without a request.
  double far = 0;
  waterfall::google_cache::RenewGrant too_far{"op", 0, testing_support::timestamp_in(3601, &far)};
  // Both forms agree here, so only the distance can be the reason for the failure.
  too_far.expires_at = far;
  EXPECT_EQ(f.renew(too_far, current).outcome, provider::RenewOutcome::failed);
  waterfall::google_cache::RenewGrant mismatched = grant;
  mismatched.expires_at += 1;
  EXPECT_EQ(f.renew(mismatched, current).outcome, provider::RenewOutcome::failed);
  EXPECT_EQ(f.fake.requests().size(), sent);

  // A provider that cannot be reached leaves the outcome unknown.
  std::uint16_t gone_port;
  {
    // The provider lives just long enough to hand over its port; once the block ends, the number
    // is known but its listener is gone.
    FakeProvider gone;
    gone_port = gone.port();
  }
  // Only the endpoint changes while the rung still points at the live fake, so this also shows
  // that renewals go to the endpoint's address.
  f.endpoint.url.port = gone_port;
  EXPECT_EQ(f.renew(grant, current).outcome, provider::RenewOutcome::unknown);
}

}  // namespace
