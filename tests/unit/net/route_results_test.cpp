// Non-streamed chat and messages results against a scripted control plane:
// status, headers and body of each answer, what the attempt is settled
// with, and what a keyed answer leaves in the replay store.

#include <gtest/gtest.h>

#include <variant>

#include <boost/json/parse.hpp>

#include "admission/admission.h"
#include "encode/public_id.h"
#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "net/road_answer.h"
#include "replay/store/store.h"
#include "respond/cached.h"
#include "route_chat/chat.h"
#include "route_chat/results.h"
#include "route_messages/results.h"
#include "route_messages/surface.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"
#include "tool_presentation/tool_search.h"

namespace {

using boost::asio::awaitable;
using events::Event;
using server::http::Response;
using testing_support::DiagCapture;
using testing_support::completed;
using testing_support::failed;
using testing_support::incomplete;
using testing_support::provider_failed;
using testing_support::reasoning_content;
using testing_support::refusal;
using testing_support::stop_sequence;
using testing_support::text;
using testing_support::tool_args;
using testing_support::tool_done;
using testing_support::tool_start;
using testing_support::usage;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kCreated = 1700000000;

Event say(std::string t) { return testing_support::text(std::move(t)); }

// Keeps header order and duplicates, so comparing two results with EXPECT_EQ also checks the order
// and number of headers, not just their values.
Pairs pairs(const Response& r) {
  Pairs out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// The admission is read from JSON text by read_admission rather than filled in field by field, so
// a change to the accepted document shows up here first. `rung_extra` is spliced into the single
// rung's object straight after its last field, so it has to start with a comma to keep the JSON
// valid.
admission::Admission admit(bool stream, const char* rung_extra = "") {
  std::string doc = std::string(R"({"request_id":"r1","alias":"a","alias_revision_id":"rev","stream":)") +
                    (stream ? "true" : "false") +
                    R"(,"include_usage":false,"exact_model_id":"m","route_reason":"why","route":[)"
                    R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible",)"
                    R"("url":"https://api.example.com/v1/chat/completions","headers":{},"timeout_seconds":30,)"
                    R"("idempotency_key":"k")" +
                    rung_extra + R"(}],"maximum_total_attempts":3,"maximum_same_deployment_attempts":2})";
  auto read = admission::read_admission(boost::json::parse(doc));
  EXPECT_TRUE(read) << doc;
  return *read;
}

// The served headers of `admit` at depth 0, in served order.
const Pairs kServed = {{"x-request-id", "r1"},          {"x-gateway-alias", "a"},
                       {"x-gateway-alias-revision", "rev"}, {"x-gateway-canonical-model", "m"},
                       {"x-gateway-provider", "p"},      {"x-gateway-deployment", "d"},
                       {"x-gateway-route-depth", "0"},   {"x-gateway-route-reason", "why"}};

// Takes the headers by value, so the shared kServed is left as it was. The content type goes in
// front because the tests expect it as the first header of an answer.
Pairs with_type(const char* type, Pairs headers) {
  headers.insert(headers.begin(), {"content-type", type});
  return headers;
}

const char* kJson = "application/json";
const char* kSse = "text/event-stream; charset=utf-8";

errors::Failure refusal_failure() { return errors::Failure::refusal(errors::RefusalReason::content_policy); }

replay::ReplayKey replay_key() { return replay::ReplayKey{"org", "id", "chat", "rev", "op", "body", std::nullopt}; }

// Binds the scripted road to the chat surface and to one fixed replay key, so within a test
// `lease()` and `replay()` speak of the same request. Tests read the result twice: once as the
// response the client gets, and once through `settled()`, the account the control plane was given.
// The two may disagree on purpose, as when a refusal is a 200 for the client and a failed attempt
// in the account.
struct Fixture : testing_support::RoadAnswer {
  Fixture() : RoadAnswer(route_chat::kChatSurface, replay_key()) {}

  // `stream` is separate from the admission's own flag: on this path the argument picks JSON or
  // event stream, and tests pass true while `a` still says false. The default admission is a
  // temporary that lives only until the end of the caller's full expression, so nothing may hold
  // on to `a` after the call.
  Response chat(std::vector<Event> events, bool stream, std::optional<replay::OwnerLease> lease = std::nullopt,
                const admission::Admission& a = admit(false)) {
    return collected(a, std::move(events), stream, route_chat::kChatEncoders, std::move(lease));
  }
  // The ladder decided this attempt and left its account, `outcome` (with
  // `failure`), for the route to settle.
  Response settled_chat(std::vector<Event> events, const admission::Admission& a,
                        std::optional<replay::OwnerLease> lease = std::nullopt, bool empty = false,
                        std::string outcome = "completed", std::optional<errors::Failure> failure = std::nullopt) {
    // There is no stream argument here, so the shape follows the admission: admit(true) gives an
    // event stream, admit(false) gives JSON. Nothing ties `events` to `outcome` and `failure`; a
    // caller describing a failed attempt has to pass both, while a mismatch, such as the default
    // "completed" over events with no terminal, is how tests check that rendering can overrule the
    // account.
    waterfall::SettledAttempt s;
    s.events = std::move(events);
    s.empty_completion = empty;
    s.account = waterfall::OwedAccount{std::move(outcome), {}, std::nullopt, std::move(failure)};
    return settled(a, std::move(s), route_chat::kChatEncoders, std::move(lease));
  }
  Response messages(std::vector<Event> events, bool stream, const admission::Admission& a = admit(false)) {
    // The parameter `a` hides the inherited member of that name, hence `this->`. The surface has
    // to be switched before `collected` runs, since the constructor chose the chat one, and it
    // stays switched for later calls on the same fixture.
    this->a.surface = &route_messages::kMessagesSurface;
    return collected(a, std::move(events), stream, route_messages::kMessagesEncoders);
  }
};

// Derived from the request id that `admit` writes, so the expected bodies can be compared byte for
// byte without reading the id out of the answer.
std::string chat_id() { return encode::stable_public_id("chatcmpl", "r1"); }

// `message` is raw JSON and goes in unquoted, while `finish` is a bare word that gets its quotes
// here. The model shown is the alias "a", not the exact model "m". The result is compared as text,
// so the order of the fields counts.
std::string chat_body(const std::string& message, const char* finish = "stop") {
  return R"({"id":")" + chat_id() + R"(","object":"chat.completion","created":1700000000,"model":"a",)"
         R"("choices":[{"index":0,"message":)" + message + R"(,"finish_reason":")" + finish +
         R"(","logprobs":null}],"usage":null})";
}

// Unlike in chat_body, `finish` is raw JSON here: the default is the literal null, and a real
// reason has to be passed with its own quotes, as in "stop" with the quotes included. The blank
// line at the end is what closes an event in an event stream.
std::string chat_chunk(const std::string& delta, const char* finish = "null") {
  return R"(data: {"id":")" + chat_id() + R"(","object":"chat.completion.chunk","created":1700000000,"model":"a",)"
         R"("choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + R"(,"logprobs":null}]})" +
         "\n\n";
}

// With no lease the headers keep their served order, request id first after the content type; the
// keyed test below gets them sorted instead. The events carry no reasoning, so a call to seal any
// would be a needless trip to the control plane.
TEST(ChatResults, CollectedAnswerIsSettledThenSentWithServedHeadersInOrder) {
  Fixture f;
  const Response r = f.chat({say("Hi"), completed()}, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(pairs(r), with_type(kJson, kServed));
  EXPECT_EQ(r.body, chat_body(R"({"role":"assistant","content":"Hi","refusal":null})"));
  EXPECT_EQ(f.settled()["outcome"], "completed");
  EXPECT_TRUE(f.plane.calls_of("seal_reasoning_content").empty());
}

// A whole answer is counted before it is built: its tree and the builder's
// copy of its text beside the events, then its text to the byte. One that
// could not be built even alone is the gateway's own refusal, settled
// "failed", and nothing stays counted; one that fits leaves its account
// holding the text alone, until it is written.
TEST(ChatResults, AnAnswerIsCountedBeforeItIsBuilt) {
  // The text is 1 MiB, so the finished body is 1 MiB plus a few hundred bytes. That alone would
  // fit in the 2 MiB limit, so the refusal there shows that the copies needed while building are
  // counted as well; 8 MiB has room for all of them.
  const std::string said(std::size_t{1} << 20, 'x');
  for (const auto& [limit, served] : {std::pair{std::uint64_t{8} << 20, true}, std::pair{std::uint64_t{2} << 20, false}}) {
    Fixture f;
    // The test keeps its own share of the account, so the count can still be read once the answer
    // has been returned.
    const std::shared_ptr<server::http::RequestAccount> account = f.bounded(limit);
    DiagCapture diag;
    const auto began = std::chrono::steady_clock::now();
    const Response r = f.chat({say(said), completed()}, false);
    if (served) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, chat_body(R"({"role":"assistant","content":")" + said + R"(","refusal":null})"));
      EXPECT_EQ(f.settled()["outcome"], "completed");
      // The expected count goes through string_bytes, the budget's own measure of a string, and is
      // not the bare body size.
      EXPECT_EQ(account->counted(), jsonio::string_bytes(r.body.size()));
      continue;
    }
    // An answer too big for the whole limit gains nothing by waiting for room, so the refusal has
    // to come at once; the one second bound would catch a road that waits first.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(boost::json::parse(r.body).at("error").at("code"), "gateway_unavailable");
    EXPECT_EQ(f.settled()["outcome"], "failed");
    EXPECT_EQ(account->counted(), 0u);
    const std::vector<std::string> lines = diag.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("event":"reply_over_budget","reply":"answer")"), std::string::npos) << lines[0];
  }
}

// The expected order is a role chunk, one chunk with the text, an empty delta that alone carries
// the finish reason, and then the closing [DONE] line, all in a single body.
TEST(ChatResults, RequestedStreamIsOneWholeEventStreamBody) {
  Fixture f;
  const Response r = f.chat({say("Hi"), completed()}, true);
  EXPECT_EQ(pairs(r), with_type(kSse, kServed));
  EXPECT_EQ(r.body, chat_chunk(R"({"role":"assistant"})") + chat_chunk(R"({"content":"Hi"})") +
                        chat_chunk("{}", R"("stop")") + "data: [DONE]\n\n");
}

TEST(ChatResults, KeyedAnswerIsPublishedAndIdenticalToItsReplay) {
  Fixture f;
  const Response r = f.chat({say("Hi"), completed()}, false, f.lease());
  Pairs sorted = with_type(kJson, respond::sorted_header_pairs(kServed));
  EXPECT_EQ(pairs(r), sorted);
  // Guards against the comparison above passing without any sorting: in served order index 1 would
  // be x-request-id, and only sorting by name puts x-gateway-alias there, behind the content type.
  EXPECT_EQ(sorted[1].first, "x-gateway-alias");
  const std::optional<Response> again = f.replay();
  ASSERT_TRUE(again);
  EXPECT_EQ(pairs(*again), pairs(r));
  EXPECT_EQ(again->body, r.body);
}

TEST(ChatResults, AnswerOverTheReplayBoundIsStillDeliveredAndTheKeyFreed) {
  Fixture f;
  replay::ReplayLimits limits;
  // Far too small for any chat completion: the object, created and model fields with the opening
  // of choices already take 71 bytes. The small store goes in before the lease is taken, so the
  // whole exchange runs against it.
  limits.max_completed_bytes = 64;
  f.store = replay::ReplayStore::create(limits);
  DiagCapture diag;
  const Response r = f.chat({say("Hi"), completed()}, false, f.lease());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, chat_body(R"({"role":"assistant","content":"Hi","refusal":null})"));
  EXPECT_EQ(f.settled()["outcome"], "completed");
  ASSERT_EQ(diag.taken().size(), 1u);
  EXPECT_NE(diag.taken()[0].find(R"("event":"replay_publication_failed","request_id":"r1")"), std::string::npos);
  EXPECT_FALSE(f.replay());
}

// The client and the account see different things here. The refusal words make a normal completion
// with finish reason "stop" and null content, while the attempt is settled as failed with class
// refusal.
TEST(ChatResults, RefusalAfterRefusalTextIsACompletionSettledAsTheRefusal) {
  Fixture f;
  const Response r = f.chat({refusal("No."), failed(refusal_failure())}, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, chat_body(R"({"role":"assistant","content":null,"refusal":"No."})"));
  const boost::json::object s = f.settled();
  EXPECT_EQ(s.at("outcome"), "failed");
  EXPECT_EQ(s.at("failure").at("failure_class"), "refusal");
}

// A refusal the client would get no words for (an empty refusal delta marks
// it) is the refusal failure, not an empty completion, whole or streamed.
TEST(ChatResults, RefusalWithoutRefusalTextIsTheRefusalFailure) {
  // The first event list has ordinary text before the empty refusal, which shows that "Hello" does
  // not count as words of refusal. The status is 400 for the stream too, which is possible because
  // the whole stream is built before a status is chosen.
  for (bool stream : {false, true}) {
    for (const std::vector<events::Event>& events :
         {std::vector<events::Event>{text("Hello"), refusal(""), failed(refusal_failure())},
          std::vector<events::Event>{refusal(""), failed(refusal_failure())}}) {
      Fixture f;
      const Response r = f.chat(events, stream);
      EXPECT_EQ(r.status, 400) << stream;
      EXPECT_EQ(r.body.find(R"("finish_reason":"stop")"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(R"("refusal")"), std::string::npos) << r.body;
      EXPECT_EQ(f.settled().at("failure").at("failure_class"), "refusal");
    }
  }
}

// A refused answer is not continued from: its reasoning is neither sealed
// nor shown, in the body or the event stream, as on a live stream.
TEST(ChatResults, ConvertedRefusalWithReasoningIsAnsweredWithoutACarrier) {
  for (bool stream : {false, true}) {
    Fixture f;
    // Sealing is scripted to succeed, so a missing carrier means that it was never asked for and
    // not that it failed.
    f.plane.reply("seal_reasoning_content", R"({"carrier":"sealed"})");
    const Response r = f.chat({reasoning_content("why"), refusal("No."), failed(refusal_failure())}, stream);
    EXPECT_EQ(r.status, 200) << stream;
    EXPECT_NE(r.body.find(R"("refusal":"No.")"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("reasoning_content"), std::string::npos) << r.body;
    EXPECT_TRUE(f.plane.calls_of("seal_reasoning_content").empty()) << stream;
    EXPECT_EQ(f.settled().at("failure").at("failure_class"), "refusal");
  }
}

// Each row must leave the same traces whatever went wrong: a JSON error with the content type as
// its only header, an account settled as failed with the row's class, and a key with nothing to
// replay. The JSON type holds for the row that asked for a stream as well.
TEST(ChatResults, FailuresSettleFailedAndGiveTheKeyUp) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::optional<std::string> seal_reply;  // none: the control plane fails
    // Zero means the row does not pin a status, and a null `code` likewise skips the check of the
    // error code.
    std::uint16_t status;
    const char* code;
    const char* failure_class;
    bool stream = false;
  };
  // The refused event stream has arguments for tool index 3, which no tool start opened. The
  // provider failure row takes its status from the failure's own public error, so it checks that
  // the road agrees with that mapping and does not fix a number.
  const std::vector<Case> cases = {
      {"no terminal", {say("x")}, "{}", 502, "all_routes_failed", "malformed_response"},
      // Output an encoder refuses is the provider's fault, in the body and in
      // the whole event stream alike.
      {"tool-call id started twice", {tool_start(0, "c1", "f"), tool_start(1, "c1", "f"), completed()}, "{}", 502,
       "invalid_provider_stream", "malformed_response"},
      {"event stream the encoder refuses", {tool_args(3, "{"), completed()}, "{}", 502, "invalid_provider_stream",
       "malformed_response", true},
      {"provider failure", {say("x"), provider_failed()}, "{}",
       errors::Failure::make(errors::FailureClass::provider_internal, "x").public_error().status_code, nullptr,
       "provider_internal"},
      {"sealing refused", {reasoning_content("why"), say("x"), completed()}, std::nullopt, 0, nullptr,
       "malformed_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    DiagCapture diag;
    f.plane.reply("seal_reasoning_content", c.seal_reply);
    const Response r = f.chat(c.events, c.stream, f.lease());
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
    }
    if (c.code != nullptr) {
      EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos);
    }
    EXPECT_EQ(pairs(r)[0], (std::pair<std::string, std::string>{"content-type", kJson}));
    EXPECT_EQ(pairs(r).size(), 1u) << "no served headers on an error";
    const boost::json::object s = f.settled();
    EXPECT_EQ(s.at("outcome"), "failed");
    EXPECT_EQ(s.at("failure").at("failure_class"), c.failure_class);
    EXPECT_FALSE(f.replay());
  }
}

// Settlement comes before delivery. The events make a perfectly good answer, yet when the account
// cannot be handed over the client gets the internal error and the answer is not published under
// its key.
TEST(ChatResults, UndeliveredSettlementAnswers500AndGivesTheKeyUp) {
  Fixture f;
  f.plane.fail("settle", 4);
  DiagCapture diag;
  const Response r = f.chat({say("Hi"), completed()}, false, f.lease());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, jsonio::compact_json(errors::PublicError::internal_error().json_body()));
  EXPECT_FALSE(f.replay());
}

// The ladder's answer is rendered first, then its owed account is settled
// as every whole answer's is: once, with a keyed answer published after it.
TEST(ChatSettledResults, RenderedFromTheLaddersEventsThenSettledOnce) {
  // The failure is made from a class and a message only, and the class is timeout. The message is
  // thus the one thing here that tells of too much output, and the code provider_output_too_large
  // expected below depends on it staying as written.
  const errors::Failure too_large =
      errors::Failure::make(errors::FailureClass::timeout, "provider output exceeded the gateway response limit");
  {
    SCOPED_TRACE("failed, JSON");
    Fixture f;
    const Response r = f.settled_chat({say("x"), failed(too_large)}, admit(false), f.lease(), false, "failed",
                                      too_large);
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find(R"("code":"provider_output_too_large")"), std::string::npos);
    EXPECT_FALSE(f.replay());
    EXPECT_EQ(f.settled().at("outcome"), "failed");
  }
  {
    SCOPED_TRACE("failed, stream asked: 200 with the error chunk, never published");
    Fixture f;
    const Response r = f.settled_chat({say("x"), failed(too_large)}, admit(true), f.lease(), false, "failed",
                                      too_large);
    // An event stream reports the failure inside its body, so the status stays 200 and the served
    // headers are sent, where the JSON form of the same failure was a 502.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(pairs(r), with_type(kSse, kServed));
    const std::string tail = "data: [DONE]\n\n";
    // Stops the block if the body is shorter than the tail; the unsigned subtraction below would
    // otherwise wrap round and make substr throw.
    ASSERT_GE(r.body.size(), tail.size());
    EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
    EXPECT_NE(r.body.find("\"error\""), std::string::npos);
    EXPECT_FALSE(f.replay());
  }
  {
    SCOPED_TRACE("keyed stream: published whole and replayed byte for byte");
    Fixture f;
    const Response r = f.settled_chat({say("Hi"), completed()}, admit(true), f.lease());
    EXPECT_EQ(pairs(r), with_type(kSse, respond::sorted_header_pairs(kServed)));
    EXPECT_EQ(r.body, chat_chunk(R"({"role":"assistant"})") + chat_chunk(R"({"content":"Hi"})") +
                          chat_chunk("{}", R"("stop")") + "data: [DONE]\n\n");
    const std::optional<Response> again = f.replay();
    ASSERT_TRUE(again);
    EXPECT_EQ(pairs(*again), pairs(r));
    EXPECT_EQ(again->body, r.body);
    EXPECT_EQ(f.settled().at("outcome"), "completed");
  }
  {
    SCOPED_TRACE("an account not taken: no answer, nothing published");
    Fixture f;
    f.plane.fail("settle", 4);
    const Response r = f.settled_chat({say("Hi"), completed()}, admit(false), f.lease());
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(f.replay());
  }
  {
    SCOPED_TRACE("empty completion warned");
    Fixture f;
    // Here the ladder has already judged the completion empty and says so by the flag. The road
    // only turns it into a warning, appended after the served headers.
    const Response r = f.settled_chat({completed()}, admit(false), std::nullopt, true);
    EXPECT_EQ(r.status, 200);
    Pairs expected = with_type(kJson, kServed);
    expected.emplace_back("x-gateway-warning", "empty_completion");
    EXPECT_EQ(pairs(r), expected);
  }
  {
    SCOPED_TRACE("unsealed reasoning with a tool call is refused");
    Fixture f;
    // The plane has no sealing reply scripted in this block, and the account is handed over as
    // "completed". A client could not carry the reasoning into its next turn with the tool result,
    // so both shapes must end in a 502.
    const std::vector<Event> events = {reasoning_content("why"), tool_start(0, "c1", "f"), tool_args(0, "{}"),
                                       tool_done(0, "c1", "f", "{}"), completed()};
    EXPECT_EQ(f.settled_chat(events, admit(false)).status, 502);
    // Never settled as the success it was decided as.
    EXPECT_EQ(f.settled().at("outcome"), "failed");
    // A second fixture, so that `settled()` reads the account of the streamed answer and not the
    // one left by the JSON answer above.
    Fixture g;
    EXPECT_EQ(g.settled_chat(events, admit(true)).status, 502);
    EXPECT_EQ(g.settled().at("outcome"), "failed");
  }
  {
    SCOPED_TRACE("a converted refusal with reasoning is answered, not refused");
    Fixture f;
    // The same reasoning and tool call as in the block above, but ending in refusal text and a
    // refusal. That ending alone moves the result from 502 to 200, with the reasoning left out of
    // both shapes.
    const std::vector<Event> events = {reasoning_content("why"), tool_start(0, "c1", "f"), tool_args(0, "{}"),
                                       tool_done(0, "c1", "f", "{}"), refusal("No."), failed(refusal_failure())};
    const Response json = f.settled_chat(events, admit(false));
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body.find("reasoning"), std::string::npos);
    const Response sse = f.settled_chat(events, admit(true));
    EXPECT_EQ(sse.status, 200);
    EXPECT_NE(sse.body.find(R"("refusal":"No.")"), std::string::npos);
    EXPECT_EQ(sse.body.find("reasoning"), std::string::npos);
  }
  Fixture f;
  // The events stop without a terminal while the account still says "completed" by default.
  // Rendering finds the gap, so the answer is a 502 and the account is settled as failed instead.
  EXPECT_EQ(f.settled_chat({say("x")}, admit(false)).status, 502);
  EXPECT_EQ(f.settled().at("outcome"), "failed");
}

// Having no content is not enough to be empty. The answer must also have ended in a plain
// completion, not in a stop sequence or cut short, and the provider must not have reported zero
// output tokens: an explicit 0 is accepted as a deliberate empty answer, while a missing count or
// a count of 4 with nothing to show is not.
TEST(MessagesResults, EmptyCompletionRule) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::optional<events::Usage> usage;
    bool empty;
  };
  events::Usage zero;
  zero.input_tokens = 3;
  zero.output_tokens = 0;
  // Copied from `zero`, so the two rows differ only in output tokens, 4 against 0, with 3 input
  // tokens in both.
  events::Usage some = zero;
  some.output_tokens = 4;
  const std::vector<Case> cases = {
      {"no usage", {completed()}, std::nullopt, true},
      {"output tokens reported", {completed()}, some, true},
      {"zero output tokens", {completed()}, zero, false},
      {"stop sequence", {stop_sequence("x")}, std::nullopt, false},
      {"incomplete", {incomplete()}, std::nullopt, false},
      {"text", {say("x"), completed()}, std::nullopt, false},
      {"usage after the terminal", {completed(), usage(3, 0)}, std::nullopt, false},
  };
  const admission::Admission a = admit(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto completion = tool_presentation::completed_messages_body_for(a, c.events, std::nullopt, false, false);
    ASSERT_TRUE(completion);
    // Usage is handed over apart from the events. In the last row it is none although the events
    // hold one, so that verdict has to come from the events or the body.
    EXPECT_EQ(route_messages::aggregated_empty_completion(c.events, *completion, c.usage), c.empty);
  }
}

TEST(MessagesResults, AnswersAndSettlements) {
  {
    SCOPED_TRACE("message");
    Fixture f;
    const Response r = f.messages({say("Hi"), usage(3, 2), completed()}, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(pairs(r), with_type(kJson, kServed));
    EXPECT_EQ(f.settled().at("outcome"), "completed");
    const boost::json::object body = boost::json::parse(r.body).as_object();
    EXPECT_EQ(body.at("type"), "message");
    EXPECT_EQ(body.at("content").at(0).at("text"), "Hi");
  }
  {
    SCOPED_TRACE("empty completion: 200 with the warning, settled failed");
    Fixture f;
    // No one tells the road that this completion is empty; on the collected path it judges that
    // itself. The client still gets a 200, but the attempt is settled as a failure of its own
    // class.
    const Response r = f.messages({completed()}, false);
    EXPECT_EQ(r.status, 200);
    Pairs expected = with_type(kJson, kServed);
    expected.emplace_back("x-gateway-warning", "empty_completion");
    EXPECT_EQ(pairs(r), expected);
    const boost::json::object s = f.settled();
    EXPECT_EQ(s.at("outcome"), "failed");
    EXPECT_EQ(s.at("failure").at("failure_class"), "empty_completion");
  }
  {
    SCOPED_TRACE("refusal, stream asked: 200 event stream, settled as the refusal");
    Fixture f;
    const Response r = f.messages({refusal("No."), failed(refusal_failure())}, true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(pairs(r), with_type(kSse, kServed));
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.body.rfind("event: message_start", 0), 0u);
    EXPECT_NE(r.body.find(R"("refusal_reason":"unspecified")"), std::string::npos) << r.body;
    EXPECT_EQ(f.settled().at("failure").at("failure_class"), "refusal");
  }
  {
    // After refusal text both shapes give the reason the stream's encoder
    // writes; the attempt keeps the provider's own reason.
    SCOPED_TRACE("refusal as JSON: the refusal error");
    Fixture f;
    // The chat surface answers these same events with a 200 completion. A messages client that
    // asked for JSON gets a 400 error instead, while one that asked for a stream gets a 200.
    const Response r = f.messages({refusal("No."), failed(refusal_failure())}, false);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"({"type":"error","error":{"type":"invalid_request_error","message":"provider refused the request",)"
              R"("refusal_reason":"unspecified"}})");
    EXPECT_EQ(f.settled().at("failure").at("failure_class"), "refusal");
    EXPECT_EQ(f.settled().at("failure").at("refusal_reason"), "content_policy");
  }
  {
    SCOPED_TRACE("provider failure");
    Fixture f;
    const Response r = f.messages({say("x"), provider_failed()}, false);
    EXPECT_EQ(r.status, errors::Failure::make(errors::FailureClass::provider_internal, "x").public_error().status_code);
    EXPECT_EQ(r.body.rfind(R"({"type":"error")", 0), 0u);
    EXPECT_EQ(f.settled().at("failure").at("failure_class"), "provider_internal");
  }
  {
    SCOPED_TRACE("no terminal");
    Fixture f;
    DiagCapture diag;
    const Response r = f.messages({say("x")}, false);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(f.settled().at("failure").at("failure_class"), "malformed_response");
  }
  {
    SCOPED_TRACE("the encoder's own failure is the gateway's, not the provider's");
    Fixture f;
    DiagCapture diag;
    // The citation is cut-off JSON, which the messages encoder cannot use. Compare the chat rows
    // above, where refused output is a 502 and settled as malformed_response; this one is a 500
    // with class internal.
    const Response r = f.messages({say("x"), testing_support::citation("{"), completed()}, false);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(f.settled().at("failure").at("failure_class"), "internal");
  }
  {
    SCOPED_TRACE("settlement not delivered");
    Fixture f;
    f.plane.fail("settle", 4);
    DiagCapture diag;
    // A stream was asked for, but the settlement is tried before anything is sent, so the failure
    // can still be a plain JSON error with status 500.
    const Response r = f.messages({say("Hi"), completed()}, true);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"type":"error","error":{"type":"api_error","message":")" +
                          std::string(errors::kInternalErrorMessage) + R"("}})");
  }
}

}  // namespace
