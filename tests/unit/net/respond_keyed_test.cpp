// Keyed replies (replayed responses, sorted headers, publication that never
// withholds a settled answer), the chat failure frames, and the messages
// routes' error shape and key reading.

#include <gtest/gtest.h>

#include <variant>

#include "encode/chat_sse.h"
#include "errors/failure.h"
#include "jsonio/compact_json.h"
#include "net/net_support.h"
#include "net/read_whole.h"
#include "replay/store/store.h"
#include "respond/cached.h"
#include "respond/failure_frames.h"
#include "route_messages/errors.h"
#include "support/diag_capture.h"

namespace {

using server::http::HeaderField;

// Replies travel one path here: a claim on a replay store gives an owner lease, a publication ends
// that lease with a stored reply, and later claims on the same key hand the reply back. Answers
// are built as streams and drained by read_whole before their bodies are compared, and headers are
// flattened to ordered pairs so that order and duplicates count. The last tests leave the store
// aside and check failure frames against a second encoder, then the messages error body and key
// lookup.
std::vector<std::pair<std::string, std::string>> pairs(const server::http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const HeaderField& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// Each call builds an equal key, so separate claims in a test meet at the same store entry.
replay::ReplayKey key() { return replay::ReplayKey{"org", "id", "chat", "rev", "op", "body", std::nullopt}; }

// Works only while the key is free. Once a lease is held or a reply is stored, the claim holds a
// Joiner or a SharedResponse, and std::get throws after the EXPECT has recorded the failure. The
// move takes the lease out of the local variant before that dies.
replay::OwnerLease lease_of(const std::shared_ptr<replay::ReplayStore>& store) {
  auto claim = store->claim(key());
  EXPECT_TRUE(claim && std::holds_alternative<replay::OwnerLease>(*claim));
  return std::move(std::get<replay::OwnerLease>(*claim));
}

// Takes the reply by value, so a test can change its own copy and ask again, as the first test
// does for the content type.
server::http::Response answer_of(replay::CachedResponse cached) {
  return testing_support::read_whole(
      respond::cached_response(std::make_shared<const replay::CachedResponse>(std::move(cached))));
}

// Leaves the status at its default, which the over-bound test below sees as 200.
replay::CachedResponse reply(std::string body) {
  replay::CachedResponse r;
  r.content_type = "application/json";
  r.headers = {{"x-a", "1"}, {"x-b", "2"}};
  r.body = std::move(body);
  return r;
}

TEST(CachedResponse, RebuildsStatusTypeHeadersAndBody) {
  replay::CachedResponse c;
  // 42 is no HTTP status, so the answer carries 500 while its headers and body still go out.
  c.status = 42;
  c.content_type = "text/event-stream; charset=utf-8";
  // Upper case is lowered, a value is sent as its UTF-8 bytes, a line feed
  // or an invalid name drops only its own pair.
  c.headers = {{"X-Request-Id", "r1"}, {"x-bad", "a\nb"}, {"bad name", "v"}, {"x-latin", "caf\xC3\xA9"},
               {"x-euro", "\xE2\x82\xAC"}, {"x-request-id", "r0"}};
  c.body = "data: x\n\n";
  const server::http::Response r = answer_of(c);
  EXPECT_EQ(r.status, 500);
  // Of six stored pairs four remain, behind the content type. They keep their stored order, and
  // both x-request-id values survive: r1 first, r0 last.
  EXPECT_EQ(pairs(r), (std::vector<std::pair<std::string, std::string>>{
                          {"content-type", "text/event-stream; charset=utf-8"},
                          {"x-request-id", "r1"},
                          {"x-latin", "caf\xC3\xA9"},
                          {"x-euro", "\xE2\x82\xAC"},
                          {"x-request-id", "r0"}}));
  EXPECT_EQ(r.body, "data: x\n\n");

  // With a valid status, only the content type is at fault. A line break there costs the answer
  // all its headers and its body, whereas a bad header pair is dropped alone.
  c.status = 200;
  c.content_type = "application/json\r\nx: y";
  const server::http::Response fallback = answer_of(c);
  EXPECT_EQ(fallback.status, 200);
  EXPECT_TRUE(fallback.headers.empty());
  EXPECT_TRUE(fallback.body.empty());
}

TEST(CachedResponse, SortsHeadersByNameThenValueStably) {
  // Names sort first, then values, both as bytes. "10" comes before "2" because '1' is below '2',
  // and "z" (0x7A) comes before the two-byte é, which starts with 0xC3.
  const respond::HeaderPairs sorted = respond::sorted_header_pairs(
      {{"x-request-id", "r"}, {"x-gateway-b", "2"}, {"x-gateway-b", "10"}, {"x-gateway-a", "\xC3\xA9"},
       {"x-gateway-a", "z"}});
  EXPECT_EQ(sorted, (respond::HeaderPairs{{"x-gateway-a", "z"},
                                          {"x-gateway-a", "\xC3\xA9"},
                                          {"x-gateway-b", "10"},
                                          {"x-gateway-b", "2"},
                                          {"x-request-id", "r"}}));
}

// What a keyed answer whose account was taken does: the client gets the
// reply as stored, and the publication puts it under the lease.
server::http::Response published(replay::OwnerLease lease, replay::CachedResponse cached) {
  // The client's answer and the publication share this one immutable reply, so what is replayed
  // later cannot differ from what was sent.
  auto shared = std::make_shared<const replay::CachedResponse>(std::move(cached));
  // Drained before the publication ends, so the outcome of storing cannot change what the client
  // got.
  server::http::Response answer = testing_support::read_whole(respond::cached_response(shared));
  respond::Publication(std::move(lease), std::move(shared), "r1").ended(true);
  return answer;
}

TEST(PublishReply, AnswersFromTheStoredReplyAndReplaysTheSameBytes) {
  auto store = replay::ReplayStore::create();
  testing_support::DiagCapture diag;
  const server::http::Response owner = published(lease_of(store), reply("{\"a\":1}"));
  // The publication has ended the lease, so the same key now yields the finished reply instead of
  // a new lease.
  auto again = store->claim(key());
  ASSERT_TRUE(again && std::holds_alternative<replay::SharedResponse>(*again));
  const server::http::Response replayed =
      testing_support::read_whole(respond::cached_response(std::get<replay::SharedResponse>(*again)));
  EXPECT_EQ(pairs(owner), pairs(replayed));
  EXPECT_EQ(owner.body, replayed.body);
  EXPECT_EQ(owner.body, "{\"a\":1}");
  // A publication that succeeds writes no diagnostic line; the over-bound test shows the line for
  // one that fails.
  EXPECT_TRUE(diag.taken().empty());
}

// The owner's client, its joiners and later replays all read the one stored
// buffer in place, in slices no larger than a stream's room.
TEST(PublishReply, EveryClientOfAKeyReadsTheOneStoredBuffer) {
  testing_support::TestRuntime rt;
  auto store = replay::ReplayStore::create();
  replay::OwnerLease lease = lease_of(store);
  std::vector<replay::Joiner> joiners;
  // The lease is held but not yet published, which is why each of these claims holds a Joiner.
  // Publishing first would turn them into finished replies.
  for (int i = 0; i < 5; ++i) joiners.push_back(std::get<replay::Joiner>(std::move(*store->claim(key()))));
  // The test keeps its own pointer so that it can compare buffer addresses below.
  const auto stored = std::make_shared<const replay::CachedResponse>(reply(std::string(200'000, 'x')));
  std::vector<server::http::Response> answers;
  answers.push_back(respond::cached_response(stored));
  // Must follow the joiners' claims and precede the wait for their results, since this is what
  // gives them a reply.
  respond::Publication(std::move(lease), stored, "r1").ended(true);
  for (replay::Joiner& joiner : joiners) {
    auto joined = rt.run([&] { return joiner.result(); });
    ASSERT_TRUE(joined);
    answers.push_back(respond::cached_response(*joined));
  }
  // Claims made after publication get the stored reply at once, which brings the total to eleven
  // answers: one owner, five joiners, five replays.
  for (int i = 0; i < 5; ++i) {
    answers.push_back(respond::cached_response(std::get<replay::SharedResponse>(*store->claim(key()))));
  }
  for (server::http::Response& answer : answers) {
    ASSERT_TRUE(answer.stream);
    EXPECT_EQ(answer.stream_length, stored->body.size());
    std::size_t at = 0;
    server::http::BodyChunk chunk;
    while (answer.stream->try_receive(chunk)) {
      // Compares addresses, not text: a slice must point into the stored body at the offset
      // reached so far, so a copy with equal bytes would fail.
      EXPECT_EQ(chunk.bytes().data(), stored->body.data() + at);
      EXPECT_LE(chunk.bytes().size(), server::http::kBodyChannelBytes);
      at += chunk.bytes().size();
    }
    // The loop ends when no chunk is received. The byte count and ended() together show that it
    // stopped at the true end and not short of it.
    EXPECT_EQ(at, stored->body.size());
    EXPECT_TRUE(answer.stream->ended());
  }
}

TEST(PublishReply, AReplyOverTheStoreBoundStillReachesTheClient) {
  // Bound at the body alone: content type and headers push it over.
  replay::ReplayLimits limits;
  // The body {"a":1} is exactly 7 bytes.
  limits.max_completed_bytes = 7;
  auto store = replay::ReplayStore::create(limits);
  testing_support::DiagCapture diag;
  const server::http::Response answer = published(lease_of(store), reply("{\"a\":1}"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"a\":1}");
  EXPECT_EQ(pairs(answer), (std::vector<std::pair<std::string, std::string>>{
                               {"content-type", "application/json"}, {"x-a", "1"}, {"x-b", "2"}}));
  EXPECT_EQ(diag.taken(),
            (std::vector<std::string>{
                R"(tes-gateway-native: {"event":"replay_publication_failed","request_id":"r1",)"
                R"("code":"idempotency_replay_unavailable"})" "\n"}));
  // The key was given up: the next request with it runs again.
  auto again = store->claim(key());
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<replay::OwnerLease>(*again));
}

TEST(FailureFrames, EncoderFramesFallbackAndNothingAfterTheTerminal) {
  const errors::Failure failure = errors::Failure::make(errors::FailureClass::provider_internal, "provider failed");
  // The reference encoder below is built with the same arguments, otherwise the two sets of frames
  // could not be compared.
  auto encoder = encode::ChatSseEncoder::new_with_ignored("r1", "m", 1700000000, false, {});
  // Not started: the encoder refuses the event, so the error body is sent
  // as one data frame.
  const std::vector<std::string> refused = respond::failure_frames(encoder, failure);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], "data: " + std::string(jsonio::compact_json(failure.public_error().json_body())) + "\n\n");
  EXPECT_EQ(refused[1], "data: [DONE]\n\n");

  // The refused event has not spoiled the encoder: it can still start and then frame the same
  // failure itself.
  ASSERT_TRUE(encoder.start());
  auto expected_encoder = encode::ChatSseEncoder::new_with_ignored("r1", "m", 1700000000, false, {});
  ASSERT_TRUE(expected_encoder.start());
  auto expected = expected_encoder.feed(events::Event(events::Event::Failed{failure}));
  ASSERT_TRUE(expected);
  EXPECT_EQ(respond::failure_frames(encoder, failure), *expected);
  EXPECT_EQ(expected->back(), "data: [DONE]\n\n");
  // An encoder that has sent its terminal frame also has nothing to give, but here the fallback
  // must stay silent, or the client would get a second [DONE].
  EXPECT_TRUE(respond::failure_frames(encoder, failure).empty());
}

TEST(MessagesErrorResponse, AnthropicShapeWithStatusAndRetryOnly) {
  errors::PublicError e = errors::PublicError::make(429, "rate_limited", "Slow down.", "api_error");
  e.retry_after_seconds = 7;
  // On a 429 this flag makes respond::error_response add an admission header; the exact header
  // list below shows that this route does not.
  e.known_unbilled = true;
  const server::http::Response r = route_messages::messages_error_response(e);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(pairs(r), (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                         {"retry-after", "7"}}));
  // Neither the code "rate_limited" nor the type "api_error" reaches the body; the type sent is
  // rate_limit_error.
  EXPECT_EQ(r.body, R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down."}})");

  e.status_code = 42;
  e.retry_after_seconds.reset();
  EXPECT_EQ(route_messages::messages_error_response(e).status, 500);
  EXPECT_EQ(route_messages::messages_error_response(e).headers.size(), 1u);
}

TEST(MessagesApiKey, XApiKeyFirstThenBearerElseOne401) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> key;
  };
  // A usable x-api-key wins and is trimmed, so " k1\t" gives k1. A blank one, or one with a
  // control byte, falls through to the bearer key. A non-ASCII key with nothing behind it, a
  // lower-case scheme and no headers end in the error.
  const std::vector<Case> cases = {
      {{{"x-api-key", " k1\t"}, {"authorization", "Bearer b1"}}, "k1"},
      {{{"x-api-key", "   "}, {"authorization", "Bearer b1"}}, "b1"},
      {{{"x-api-key", "k\x01"}, {"authorization", "Bearer b1"}}, "b1"},
      {{{"x-api-key", "caf\xC3\xA9"}}, std::nullopt},
      {{{"authorization", "bearer b1"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    server::http::Headers headers;
    for (const auto& [n, v] : c.headers) headers.add(n, v);
    auto got = route_messages::messages_api_key(headers);
    if (c.key) {
      ASSERT_TRUE(got) << c.headers.size();
      EXPECT_EQ(*got, *c.key);
      continue;
    }
    ASSERT_FALSE(got);
    // One error covers both a missing and an unusable key, so the answer does not tell which it
    // was.
    EXPECT_EQ(got.error(), errors::PublicError::make(401, "invalid_key",
                                                     "A valid API key is required: send x-api-key or "
                                                     "Authorization: Bearer.",
                                                     "authentication_error"));
  }
}

}  // namespace
