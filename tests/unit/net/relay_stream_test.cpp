// The upstream relay over a scripted provider on 127.0.0.1: committed
// streams of the OpenAI-compatible and Gemini dialects relayed as events, the
// read-side time limits, a provider that cuts the stream, and cancellation.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/relay_support.h"
#include "metrics/metrics.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"
#include "support/eventstream_builder.h"
#include "support/normalize_run.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dialects::Dialect;
using errors::FailureClass;
using testing_support::Drained;
using testing_support::FakeProvider;
using testing_support::PullTimes;
using testing_support::RunTime;
using testing_support::ScriptedReply;
using testing_support::sse_step;

// The finish argument is pasted in as raw JSON, so a caller must bring the quotes, as in "stop"
// with its quotes, while the default is the bare null.
std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}

// The extra text lands inside the candidate object right after its content, so it has to begin
// with a comma, as in ,"finishReason":"STOP".
std::string gemini(const std::string& parts, const std::string& extra = "") {
  return R"({"candidates":[{"content":{"role":"model","parts":)" + parts + "}" + extra + "}]}";
}

// The frame has usage and no candidates, which lets a test send the token counts separately from
// the text and after the finish reason.
std::string gemini_usage(int prompt, int candidates) {
  return R"({"usageMetadata":{"promptTokenCount":)" + std::to_string(prompt) +
         R"(,"candidatesTokenCount":)" + std::to_string(candidates) + "}}";
}

// The text "Hel" shows as this same event whether it came from an OpenAI-compatible or a Gemini
// stream, so tests of both dialects share it.
const std::string kText = R"({"kind":"text_delta","text":"Hel"})";

// This is the consumer step handed to the drain. It has nothing to wait for, but it must be a
// coroutine because other steps, such as the slow consumer below, do wait.
asio::awaitable<void> commit(relay::UpstreamRelay& r) {
  r.commit();
  co_return;
}

// Member order matters: the client is built from the runtime, so the runtime is declared first and
// destroyed after it. Relays are locals declared after the fixture, and so they go before all
// three.
struct Fixture {
  FakeProvider provider;
  RunTime rt;
  upstream::network::UpstreamClient client = testing_support::make_client(rt);

  std::unique_ptr<relay::UpstreamRelay> relay(ScriptedReply reply, Dialect dialect,
                                              std::chrono::steady_clock::duration first_token = 30s) {
    // The reply is scripted before the relay is opened, because opening it sends the request that
    // the reply answers.
    provider.script(std::move(reply));
    auto r = testing_support::open_relay(rt, client, provider, dialect, first_token);
    // A fatal assertion can't be used in a function that returns a value, so a relay that failed
    // to open is reported here and still returned.
    EXPECT_TRUE(r);
    return r;
  }
};

TEST(RelayStream, CompatibleStreamIsRelayedAsEventsAndRecorded) {
  testing_support::DiagCapture diag;
  Fixture f;
  // The metric is global to the process and other tests add to it, so the test compares the
  // difference and not the total.
  const std::uint64_t first_bytes = metrics::METRICS.time_to_first_byte.count.load();
  // Frames split across chunks at awkward places, with pauses between them.
  const std::string body =
      "data: " + chunk(R"({"role":"assistant","content":"Hel"})") + "\n\ndata: " +
      chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get","arguments":"{\"a\":"}}]})") +
      "\n\ndata: " + chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})") +
      "\n\ndata: " + chunk("{}", R"("tool_calls")") + "\n\ndata: " +
      R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})" +
      "\n\ndata: [DONE]\n\n";
  std::vector<testing_support::ReplyStep> steps;
  // The body is cut every 37 bytes without regard to lines, JSON or frames, and substr shortens
  // the last piece by itself. The relay has to put the frames together across reads.
  for (std::size_t at = 0; at < body.size(); at += 37) steps.push_back({3ms, body.substr(at, 37)});
  auto r = f.relay(ScriptedReply::chunked(200, steps), Dialect::openai_compatible);
  auto observation = std::make_shared<testing_support::RecordingObservation>();
  // The observation must be attached before the drain starts, or the first events would pass
  // without being recorded.
  r->set_observation(observation);

  Drained d = testing_support::drain(f.rt, *r, PullTimes{}, commit);
  EXPECT_FALSE(d.failure);
  EXPECT_TRUE(d.ended);
  // The two argument fragments, {"a": and 1}, pass as they come and are joined to {"a":1} in the
  // completion. The finish reason arrives before the usage frame, yet the completed event comes
  // after the usage and is last.
  EXPECT_EQ(d.events, (std::vector<std::string>{
                          kText,
                          R"({"kind":"tool_call_started","index":0,"call_id":"call_a","name":"get"})",
                          R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":"})",
                          R"({"kind":"tool_arguments_delta","index":0,"text":"1}"})",
                          R"({"kind":"tool_call_completed","index":0,"call_id":"call_a","name":"get","raw_arguments":"{\"a\":1}"})",
                          R"({"kind":"usage","input_tokens":10,"output_tokens":2,"cached_input_tokens":null,"reasoning_tokens":null})",
                          R"({"kind":"completed"})"}));
  // One time-to-first-byte figure per relay, at its first chunk.
  EXPECT_EQ(metrics::METRICS.time_to_first_byte.count.load() - first_bytes, 1u);
  // The first token is noted once, although several more events follow it.
  ASSERT_TRUE(r->first_token_at());
  EXPECT_EQ(observation->first_token_calls(), 1u);
  // The cumulative OpenAI usage replaces the observed usage; the terminal is
  // recorded when queued and again as the effective terminal when handed out.
  ASSERT_TRUE(observation->replaced_usage());
  EXPECT_EQ(observation->replaced_usage()->output_tokens, 2u);
  EXPECT_GE(observation->tier_copies(), 1);
  EXPECT_EQ(observation->terminals(), std::vector<std::string>{R"({"kind":"completed"})"});
  const auto recorded = observation->recorded();
  // The raw record holds the completion twice, once from queueing and once from the hand-out,
  // while the list of effective terminals above holds it once.
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), R"({"kind":"completed"})"), 2);
  // The consumer step committed the relay and text had arrived, so both conditions for ending the
  // first-token wait were met.
  EXPECT_FALSE(r->awaiting_first_token());
}

// Every dialect's stream, cut into small pieces that arrive over time, comes
// out of the relay exactly as the normalizer makes it of the whole body.
TEST(RelayStream, EveryDialectRelaysWhatItsNormalizerMakesOfTheBody) {
  testing_support::DiagCapture diag;
  using testing_support::bedrock_event;
  // Anthropic frames carry the event name on a line of its own ahead of the data, which the plain
  // SSE body helper used for other dialects is not given.
  auto named = [](const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
  };
  struct Case {
    Dialect dialect;
    std::string body;
  };
  // Each body is a complete stream up to its normal end, since the check at the end of the loop
  // requires a completed event from every dialect.
  const Case cases[] = {
      {Dialect::openai_compatible,
       testing_support::sse_body({chunk(R"({"role":"assistant","content":"Hel"})"), chunk(R"({"content":"lo"})"),
                                  chunk("{}", R"("stop")"),
                                  R"({"id":"c1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
                                  "[DONE]"})},
      {Dialect::gemini_generate_content,
       testing_support::sse_body({gemini(R"([{"text":"Hel"}])"),
                                  gemini(R"([{"functionCall":{"name":"get","args":{"a":1}}}])", R"(,"finishReason":"STOP")"),
                                  gemini_usage(10, 4)})},
      {Dialect::anthropic_messages,
       named("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})") +
           named("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           named("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})") +
           named("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           named("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}}})") +
           named("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})") +
           named("content_block_stop", R"({"type":"content_block_stop","index":1})") +
           named("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})") +
           named("message_stop", R"({"type":"message_stop"})")},
      {Dialect::openai_responses,
       testing_support::sse_body(
           {R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})",
            R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"in_progress","content":[]}})",
            R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_1","content_index":0,"delta":"Hel"})",
            R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hel"}]}})",
            R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":3,"output_tokens":1}}})"})},
      {Dialect::bedrock_converse_stream,
       bedrock_event("messageStart", R"({"role":"assistant"})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hel"}})") +
           bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})") +
           bedrock_event("messageStop", R"({"stopReason":"end_turn"})") +
           bedrock_event("metadata", R"({"usage":{"inputTokens":3,"outputTokens":1,"totalTokens":4}})")},
  };
  // Rungs with inline image output normalize on the blocking pool: the same
  // events, in the same order.
  for (bool image_output : {false, true}) {
  for (const Case& c : cases) {
    // A new provider, runtime and client for each case keep one dialect's connection or script
    // from affecting the next.
    Fixture f;
    std::vector<testing_support::ReplyStep> steps;
    // Cuts of 29 bytes fall anywhere, including inside the Bedrock frames, which are binary and
    // not lines of text. A std::string carries such bytes unchanged.
    for (std::size_t at = 0; at < c.body.size(); at += 29) steps.push_back({2ms, c.body.substr(at, 29)});
    auto r = f.relay(ScriptedReply::chunked(200, steps), c.dialect);
    r->set_image_output(image_output);
    PullTimes times;
    // The limit is a hundred times the 2 ms pause between pieces, so ordinary pacing does not come
    // near it.
    times.idle = 200ms;
    Drained d = testing_support::drain(f.rt, *r, times, commit);
    ASSERT_FALSE(d.failure) << c.dialect.wire_name() << ": " << d.failure->safe_message;
    EXPECT_TRUE(d.ended);
    // The relayed events are wrapped in the same JSON shape the normalizer helper returns, so the
    // two runs can be compared as whole strings, order included.
    std::string relayed = R"({"events":[)";
    for (std::size_t i = 0; i < d.events.size(); ++i) relayed += (i ? "," : "") + d.events[i];
    relayed += R"(],"failure":null})";
    const std::string whole = testing_support::normalize(c.dialect, {c.body});
    EXPECT_EQ(relayed, whole) << c.dialect.wire_name();
    // Equality alone would also hold if both sides produced nothing useful. Requiring a completion
    // makes sure the body was really understood.
    EXPECT_NE(whole.find(R"({"kind":"completed"})"), std::string::npos) << whole;
  }
  }
}

// Gemini may send usage after the frame with the finish reason, so the relay holds the terminal
// back for a while. The wait has to be bounded, because here the provider leaves the connection
// open.
TEST(RelayStream, GeminiHeldTerminalPicksUpTrailingUsageThenCloses) {
  testing_support::DiagCapture diag;
  Fixture f;
  // The usage follows the finish reason by 60 ms, inside the wait, and the late text follows after
  // another 900 ms, outside it.
  auto r = f.relay(testing_support::open_ended(
                       {sse_step(gemini(R"([{"text":"Hel"}])", R"(,"finishReason":"STOP")")),
                        sse_step(gemini_usage(120, 7), 60ms),
                        sse_step(gemini(R"([{"text":"late"}])"), 900ms)}),
                   Dialect::gemini_generate_content);
  auto observation = std::make_shared<testing_support::RecordingObservation>();
  r->set_observation(observation);
  PullTimes times;
  // The 300 ms lie between those two gaps, so the usage is picked up and the late text is not
  // waited for.
  times.idle = 300ms;
  Drained d = testing_support::drain(f.rt, *r, times, commit);
  EXPECT_FALSE(d.failure);
  EXPECT_TRUE(d.ended);
  // The usage comes out ahead of the held completion, and the text "late" does not appear, because
  // nothing may follow a terminal.
  EXPECT_EQ(d.events, (std::vector<std::string>{
                          kText,
                          R"({"kind":"usage","input_tokens":120,"output_tokens":7,"cached_input_tokens":0,"reasoning_tokens":0})",
                          R"({"kind":"completed"})"}));
  // Released once the idle time after the hold passed, not at the late chunk.
  EXPECT_GE(d.took, 250ms);
  EXPECT_LT(d.took, 850ms);
  EXPECT_EQ(observation->terminals(), std::vector<std::string>{R"({"kind":"completed"})"});
  // The provider never ends the body itself, so a closed connection here shows that the relay let
  // go of it after the terminal.
  EXPECT_TRUE(f.provider.wait_closed(1, 3s));
}

// A body that breaks off before its end is a failure for the OpenAI-compatible dialect. The Gemini
// dialect turns the same break into an incomplete terminal, so the client gets an ending and no
// error.
TEST(RelayStream, ACutStreamIsATransportFailureUnlessTheDialectRecovers) {
  testing_support::DiagCapture diag;
  Fixture f;
  auto compatible = f.relay(testing_support::cut_after({sse_step(chunk(R"({"content":"Hel"})"))}),
                            Dialect::openai_compatible);
  // Text received before the break is still handed out first; the failure comes after it and does
  // not replace it.
  Drained d = testing_support::drain(f.rt, *compatible);
  EXPECT_EQ(d.events, std::vector<std::string>{kText});
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->failure_class, FailureClass::transport);
  EXPECT_EQ(d.failure->safe_message, "provider transport failed; retry the request");
  EXPECT_TRUE(d.failure->retryable_same_deployment);
  EXPECT_TRUE(d.failure->failover_eligible);
  ASSERT_TRUE(d.failure->provider_detail);
  // Searching backwards from position 0 can match there alone, so this is a test for the prefix
  // "stream ". The rest of the detail may vary with the transport error.
  EXPECT_EQ(d.failure->provider_detail->rfind("stream ", 0), 0u) << *d.failure->provider_detail;
  // A failure finishes the relay as much as a normal end does.
  EXPECT_TRUE(compatible->ended());

  // Gemini keeps what it already sent and ends incomplete.
  auto gem = f.relay(testing_support::cut_after({sse_step(gemini(R"([{"text":"Hel"}])"))}),
                     Dialect::gemini_generate_content);
  d = testing_support::drain(f.rt, *gem);
  EXPECT_FALSE(d.failure);
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.events, (std::vector<std::string>{kText, R"({"kind":"incomplete"})"}));
}

TEST(RelayStream, DecoderErrorsRecoverOrFailAsMalformed) {
  testing_support::DiagCapture diag;
  Fixture f;
  // The byte 0xFF can't occur in valid UTF-8, so the decoder has to reject the frame. The 50 ms
  // pause lets the text before it arrive in a read of its own.
  auto compatible = f.relay(ScriptedReply::chunked(200, {sse_step(chunk(R"({"content":"Hel"})")),
                                                         {50ms, "data: \xFF\n\n"}}),
                            Dialect::openai_compatible);
  Drained d = testing_support::drain(f.rt, *compatible);
  EXPECT_EQ(d.events, std::vector<std::string>{kText});
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->failure_class, FailureClass::malformed_response);
  EXPECT_TRUE(d.failure->failover_eligible);
  // Malformed data may be taken to another deployment but is not retried on the same one, unlike
  // the cut stream, which allows both.
  EXPECT_FALSE(d.failure->retryable_same_deployment);

  auto gem = f.relay(ScriptedReply::chunked(200, {sse_step(gemini(R"([{"text":"Hel"}])")),
                                                  {50ms, "data: \xFF\n\n"}}),
                     Dialect::gemini_generate_content);
  d = testing_support::drain(f.rt, *gem);
  EXPECT_FALSE(d.failure);
  // The dialect that recovers from a cut stream treats a decoder error the same way: the text
  // stays and the stream ends as incomplete.
  EXPECT_EQ(d.events, (std::vector<std::string>{kText, R"({"kind":"incomplete"})"}));
}

TEST(RelayStream, AnEmptyBodyStillReachesTheStreamEnd) {
  Fixture f;
  auto r = f.relay(ScriptedReply::of(200, ""), Dialect::openai_compatible);
  Drained d = testing_support::drain(f.rt, *r);
  EXPECT_FALSE(d.failure);
  EXPECT_TRUE(d.ended);
  // An empty body gives neither a failure nor an invented terminal. A caller that needs a terminal
  // event can't count on one from the end of the stream alone.
  EXPECT_TRUE(d.events.empty());
}

// A provider that sends frames without content is alive but has produced nothing, so the
// first-token limit keeps running through them.
TEST(RelayStream, EmptyDeltasDoNotEndTheFirstTokenWait) {
  Fixture f;
  // Two empty deltas arrive within about 50 ms, and real text follows 1,500 ms later. If the empty
  // ones ended the wait, the 300 ms limit would not trip and the drain would go on to the text.
  auto r = f.relay(testing_support::open_ended({sse_step(chunk(R"({"role":"assistant","content":""})")),
                                                sse_step(chunk(R"({"content":""})"), 50ms),
                                                sse_step(chunk(R"({"content":"late"})"), 1500ms)}),
                   Dialect::openai_compatible, 300ms);
  Drained d = testing_support::drain(f.rt, *r, PullTimes{}, commit);
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->failure_class, FailureClass::timeout);
  EXPECT_EQ(d.failure->safe_message, "provider did not send the first token in time");
  EXPECT_TRUE(d.failure->failover_eligible);
  EXPECT_FALSE(d.failure->retryable_same_deployment);
  // The lower bound leaves 50 ms of slack under the limit, and the upper one stays below the
  // arrival of "late", so the failure must come from the timer.
  EXPECT_GE(d.took, 250ms);
  EXPECT_LT(d.took, 1200ms);
}

// The idle limit measures how long the provider is silent while the relay waits for it. Time the
// consumer spends on an event it already has must not count against the provider.
TEST(RelayStream, SilenceAfterProgressIsAStallButConsumerTimeIsNot) {
  Fixture f;
  PullTimes times;
  times.idle = 200ms;
  // The provider goes quiet after its first text.
  auto quiet = f.relay(testing_support::open_ended({sse_step(chunk(R"({"content":"Hel"})")),
                                                    sse_step(chunk(R"({"content":"x"})"), 2000ms)}),
                       Dialect::openai_compatible);
  // Text was received and the relay committed, so the first-token limit no longer applies and the
  // 200 ms idle limit takes over.
  Drained d = testing_support::drain(f.rt, *quiet, times, commit);
  EXPECT_EQ(d.events, std::vector<std::string>{kText});
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->failure_class, FailureClass::transport);
  EXPECT_EQ(d.failure->safe_message, "provider stopped making progress; retry the request");
  EXPECT_FALSE(d.failure->retryable_same_deployment);
  // The next text is due after 2,000 ms, so ending before 1,500 ms shows that the relay gave up by
  // itself.
  EXPECT_LT(d.took, 1500ms);

  // A consumer that holds each event longer than the idle timeout.
  auto steady = f.relay(ScriptedReply::chunked(200, {sse_step(chunk(R"({"content":"Hel"})")),
                                                     sse_step(chunk(R"({"content":"lo"})"), 20ms),
                                                     sse_step(chunk("{}", R"("stop")"), 20ms),
                                                     sse_step("[DONE]")}),
                        Dialect::openai_compatible);
  // Each hold of 450 ms is more than twice the idle limit of 200 ms, while the provider has sent
  // its whole reply within about 40 ms. Counting consumer time would therefore fail this stream at
  // the first event.
  auto slow = [](relay::UpstreamRelay& r) -> asio::awaitable<void> {
    r.commit();
    asio::steady_timer t(co_await asio::this_coro::executor, 450ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  d = testing_support::drain(f.rt, *steady, times, slow);
  // The message behind the assertion is evaluated when the assertion fails, and then the failure
  // is present, so reading it is valid.
  EXPECT_FALSE(d.failure) << d.failure->safe_message;
  EXPECT_EQ(d.events.back(), R"({"kind":"completed"})");
}

// While a provider-run tool is open, silence is expected and the limit for missing progress does
// not decide. Each read still has the idle limit, and passing it is reported as a transport
// failure.
TEST(RelayStream, ProviderToolsInProgressWaitIdleFromEachRead) {
  Fixture f;
  auto r = f.relay(testing_support::open_ended({}), Dialect::openai_compatible);
  // The start is queued without a result, so the tool stays in progress for the whole test, and
  // the body sends nothing that could close it.
  r->queue_events({testing_support::server_start(0, "srv_1", "web_search")});
  PullTimes times;
  times.idle = 200ms;
  Drained d = testing_support::drain(f.rt, *r, times, commit);
  ASSERT_EQ(d.events.size(), 1u);
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->failure_class, FailureClass::transport);
  // The message tells the two limits apart: a stall would say that the provider stopped making
  // progress, and unlike this failure it could not be retried on the same deployment.
  EXPECT_EQ(d.failure->safe_message, "provider transport failed; retry the request");
  EXPECT_TRUE(d.failure->retryable_same_deployment);
  EXPECT_TRUE(d.failure->failover_eligible);
  EXPECT_GE(d.took, 150ms);
  EXPECT_LT(d.took, 1000ms);
}

// A tool call whose arguments are still streaming on an Anthropic stream may be quiet for longer,
// so the stall limit is widened and not switched off.
TEST(RelayStream, StreamingAnthropicToolArgumentsWidenTheAllowance) {
  Fixture f;
  auto r = f.relay(testing_support::open_ended({}), Dialect::anthropic_messages);
  // The start without a completion leaves the arguments open, which is the state that widens the
  // limit.
  r->queue_events({testing_support::tool_start(0, "toolu_1", "get")});
  PullTimes times;
  times.idle = 100ms;
  Drained d = testing_support::drain(f.rt, *r, times, commit);
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->safe_message, "provider stopped making progress; retry the request");
  // Ten times the idle timeout, not one.
  EXPECT_GE(d.took, 900ms);
  EXPECT_LT(d.took, 2500ms);
}

// Events already queued are handed out even when the deadline has passed; the deadline is applied
// when the relay would have to read from the provider.
TEST(RelayStream, ARequestDeadlineThatPassedFailsAfterQueuedEvents) {
  Fixture f;
  auto r = f.relay(testing_support::open_ended({}), Dialect::openai_compatible);
  r->queue_events({testing_support::text("queued")});
  PullTimes times;
  // A deadline 1 ms in the past has expired before the first pull, so the result does not depend
  // on the speed of the test.
  times.deadline = testing_support::Clock::now() - 1ms;
  Drained d = testing_support::drain(f.rt, *r, times);
  EXPECT_EQ(d.events, std::vector<std::string>{R"({"kind":"text_delta","text":"queued"})"});
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->failure_class, FailureClass::timeout);
  EXPECT_EQ(d.failure->safe_message, "gateway execution deadline exceeded");
  // No other deployment could answer in time once the request's own deadline is gone, so this
  // timeout does not allow failover, while a missed first token does.
  EXPECT_FALSE(d.failure->failover_eligible);
  EXPECT_EQ(d.failure->safe_message, relay::stream_timeout_failure(times.deadline).safe_message);
  // The same function gives a different failure by comparing the deadline with the present: one
  // hour ahead means that a transport limit ended the read and not the request's deadline.
  EXPECT_EQ(relay::stream_timeout_failure(testing_support::Clock::now() + 1h).safe_message,
            "provider transport failed; retry the request");
}

// A pull may be abandoned and started again. The cancelled one must neither consume data nor close
// the connection; the transfer ends when the relay itself is destroyed.
TEST(RelayStream, ACancelledPullLosesNothingAndDroppingTheRelayFreesTheTransfer) {
  Fixture f;
  auto r = f.relay(testing_support::open_ended({sse_step(chunk(R"({"content":"Hel"})"), 400ms)}),
                   Dialect::openai_compatible);
  using namespace boost::asio::experimental::awaitable_operators;
  const PullTimes times;
  const bool cancelled = f.rt.run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // The first side to finish cancels the other. The timer wins at 100 ms, before the text due at
    // 400 ms, and its wait returns the error code as a value, so it can't throw into the race.
    auto raced = co_await (r->next_event(times.deadline, times.idle, times.started) ||
                           t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return raced.index() == 1;
  }());
  EXPECT_TRUE(cancelled);
  // The second pull gets the text that the first one was waiting for. The drain stops after one
  // event, because the open-ended body would keep it waiting for more.
  Drained d = testing_support::drain(f.rt, *r, times, testing_support::nothing, 1);
  EXPECT_EQ(d.events, std::vector<std::string>{kText});
  // This check has to come before the reset: it shows that cancelling the pull left the connection
  // open.
  EXPECT_EQ(f.provider.closed_connections(), 0u);
  r.reset();
  EXPECT_TRUE(f.provider.wait_closed(1, 2s));
}

// The caller leaves in the same turn of the loop as the read limit passes
// (the one loop is held past both): its read timer ends first, yet the pull
// unwinds as a cancellation instead of reporting the provider late.
TEST(RelayStream, ACallerLeavingAsTheReadLimitPassesUnwindsAsACancellation) {
  FakeProvider provider;
  // A single loop thread is essential, because blocking it must stop every timer. With a second
  // thread the deadline could be handled during the hold, and the two events would no longer fall
  // into one turn.
  RunTime rt(1);
  auto client = testing_support::make_client(rt);
  // The text is due after 2 s, long after everything else here, so data can't decide the outcome.
  provider.script(testing_support::open_ended({sse_step(chunk(R"({"content":"Hel"})"), 2s)}));
  auto r = testing_support::open_relay(rt, client, provider, Dialect::openai_compatible);
  ASSERT_TRUE(r);
  const auto start = testing_support::Clock::now();
  PullTimes times;
  // The read limit passes at 100 ms and the caller leaves at 120 ms, both inside the hold that
  // runs from about 50 ms to 350 ms.
  times.deadline = start + 100ms;
  asio::cancellation_signal leave;
  // Named: the coroutine outlives the statement that spawns it.
  auto pull = [&]() -> asio::awaitable<std::string> {
    // The three outcomes give three different strings, so a wrong one shows in the assertion: an
    // event, a reported failure, or the exception that a cancelled pull unwinds with.
    try {
      relay::Pulled p = co_await r->next_event(times.deadline, times.idle, times.started);
      co_return p ? std::string("event") : "failed: " + p.error().safe_message;
    } catch (const boost::system::system_error&) {
      co_return "unwound";
    }
  };
  // The slot ties the signal to this coroutine, and the future brings its result back to the test
  // thread, which is not the loop's.
  std::future<std::string> pulled =
      asio::co_spawn(rt.io(), pull(), asio::bind_cancellation_slot(leave.slot(), asio::use_future));
  asio::steady_timer hold(rt.io(), start + 50ms);
  // Sleeping inside the handler blocks the loop on purpose. When it wakes at 350 ms both timers
  // have expired, and the earlier read limit is handled first.
  hold.async_wait([&](boost::system::error_code) { std::this_thread::sleep_until(start + 350ms); });
  asio::steady_timer leaving(rt.io(), start + 120ms);
  // The signal is emitted from a handler on the loop, the same thread that runs the coroutine,
  // since a cancellation signal must not be used from two threads at once.
  leaving.async_wait([&](boost::system::error_code) { leave.emit(asio::cancellation_type::terminal); });
  // The wait is bounded so that a pull that never finishes fails the test instead of blocking it.
  ASSERT_EQ(pulled.wait_for(5s), std::future_status::ready);
  // Reporting the timeout here would blame the provider for a request its caller had already left.
  EXPECT_EQ(pulled.get(), "unwound");
  r.reset();
}

TEST(RelayStream, DroppingARelayRecordsWhatItQueuedAndHandsOutTheRest) {
  Fixture f;
  auto r = f.relay(testing_support::open_ended({}), Dialect::openai_compatible);
  auto observation = std::make_shared<testing_support::RecordingObservation>();
  r->set_observation(observation);
  // Neither event has been handed out when the transport closes, so a terminal in the observation
  // can't come from a pull.
  r->queue_events({testing_support::text("a"), testing_support::completed()});
  r->close_transport();
  r->close_transport();  // a second close changes nothing
  // Closing reports the queued completion as the effective terminal, and the second close does not
  // report it again.
  EXPECT_EQ(observation->terminals(), std::vector<std::string>{R"({"kind":"completed"})"});
  Drained d = testing_support::drain(f.rt, *r);
  EXPECT_TRUE(d.ended);
  // The text and the completion are both still delivered after the close, so closing frees the
  // transport but not the queue.
  EXPECT_EQ(d.events.size(), 2u);
  // Detached: handing out records nothing more.
  EXPECT_EQ(observation->terminals().size(), 1u);
  // The provider sees its connection closed while the relay object still exists, so it was the
  // close that freed it and not the destructor.
  EXPECT_TRUE(f.provider.wait_closed(1, 2s));
}

}  // namespace
