// A provider's one-body reply that the gateway cannot hold within the memory
// its requests share, on every ladder that reads one (images, embeddings,
// decisions, speech, transcriptions) and at every step that charges it (the
// text announced, the text as it streams in, the tree it is parsed into, the
// audio gathered from speech events): the gateway's own
// retryable 503 "gateway_unavailable", the attempt settled "failed" with the
// class "unavailable" (not malformed_response: the provider did nothing
// wrong, and no other rung is tried for it), every charge given back. The
// same reply with room is served.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>

#include "net/fake_provider.h"
#include "common/base64.h"
#include "net/waterfall_support.h"
#include "route_audio/ladder.h"
#include "route_decisions/ladder.h"
#include "route_embeddings/embeddings.h"
#include "route_images/ladder.h"
#include "upstream/network/client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::ReplyStep;
using testing_support::ScriptedReply;

// Shared by the request and, in the wait's test, a thread that holds part
// of it for a while, as another request would.
class LimitedBudget final : public jsonio::Budget {
 public:
  explicit LimitedBudget(std::uint64_t limit) : limit_(limit) {}
  bool charge(std::uint64_t bytes) override {
    std::uint64_t held = held_.load();
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void refund(std::uint64_t bytes) override { held_ -= bytes; }
  void end_reservation() override {}  // sets nothing aside
  std::uint64_t held() const { return held_; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> held_ = 0;
};

enum class Ladder { images, embeddings, decisions };

std::string repeated(std::string_view item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + std::string(item);
  return out;
}

// 16 vectors of 256 numbers: about 53 KB of text, 100 KB parsed.
const std::string kEmbeddings =
    R"({"data":[)" + repeated(R"({"embedding":[)" + repeated("0.0123456789", 256) + "]}", 16) +
    R"(],"usage":{"prompt_tokens":1,"total_tokens":1}})";
// About 60 KB of text and as much parsed.
const std::string kImages = R"({"data":[{"b64_json":")" + std::string(60000, 'A') +
                            R"("}],"usage":{"input_tokens":1,"output_tokens":1}})";
// About 20 KB of text, 120 KB parsed.
const std::string kDecision = R"({"answers":[{"type":"refusal"}],"usage":{"input_tokens":1,"output_tokens":1},"pad":[)" +
                              repeated("0", 5000) + "]}";

// The state of a request on `f`'s loop whose control plane starts two
// attempts, one on each rung.
server::AppState two_attempts(testing_support::LadderFixture& f) {
  server::AppState state;
  state.upstream = std::make_shared<upstream::network::UpstreamClient>(
      std::move(*upstream::network::UpstreamClient::build(f.rt.context().get_executor(), {})));
  state.bridge = f.bridge;
  f.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
  f.plane.reply("start_attempt", R"({"attempt_id":"a2","route_depth":1})");
  return state;
}

struct Attempted {
  std::optional<errors::PublicError> error;  // none: served
  std::vector<boost::json::object> settled;
  std::size_t started = 0;
  std::uint64_t held_after = 0;
};

// One request for `items` images or vectors on `ladder`, two rungs and
// room for two attempts, the provider answering `reply` to each, under
// `budget` (given back whole at the end).
Attempted attempt(Ladder ladder, ScriptedReply reply, LimitedBudget& budget, std::uint64_t items = 1) {
  testing_support::LadderFixture f;
  FakeProvider provider;
  server::AppState state = two_attempts(f);
  provider.script(reply);
  provider.script(reply);

  std::vector<deployment_wire::DeploymentWire> route(2);
  for (auto& rung : route) {
    rung.dialect = ladder == Ladder::decisions ? "openai_responses" : "openai_compatible";
    rung.url = provider.url("/v1/x");
    rung.idempotency_key = "idem";
    rung.upstream_payload = boost::json::object{{"model", "m"}};
    // Also the longest a reply waits for room.
    rung.timeout_seconds = 0.5;
  }
  one_body_route::OneBodyAdmission body_admission;
  route_decisions::DecisionsAdmission decision_admission;
  body_admission.request_id = decision_admission.request_id = "r1";
  body_admission.route = decision_admission.route = route;
  body_admission.item_count = items;
  body_admission.maximum_total_attempts = decision_admission.maximum_total_attempts = 2;
  body_admission.maximum_same_deployment_attempts = decision_admission.maximum_same_deployment_attempts = 2;
  decision_admission.wire = route_decisions::DecisionWire::openai;
  decision_admission.openai_questions = boost::json::parse(R"([{"type":"predicate","name":"q"}])").as_array();

  Attempted out;
  {
    settlement::AttemptGuard g = f.guard();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    using Outcome = common::Expected<one_body_route::Served, errors::PublicError>;
    Outcome result = f.rt.run([&]() -> boost::asio::awaitable<Outcome> {
      Outcome served = common::unexpected(errors::PublicError{});
      switch (ladder) {
        case Ladder::images:
          served = co_await route_images::run_ladder(deadline, state, body_admission, "sk", g, budget);
          break;
        case Ladder::embeddings:
          served = co_await route_embeddings::run_ladder(deadline, state, body_admission, "sk", g, budget);
          break;
        case Ladder::decisions:
          served = co_await route_decisions::run_ladder(deadline, state, decision_admission, "sk", g, budget);
          break;
      }
      if (g.armed()) g.disarm_finalized();
      co_return served;
    });
    if (!result) out.error = result.error();
  }
  for (const auto& c : f.plane.calls_of("settle")) out.settled.push_back(boost::json::parse(c.argument).as_object());
  out.started = f.plane.calls_of("start_attempt").size();
  out.held_after = budget.held();
  return out;
}

TEST(ReplyOverBudget, IsTheGatewaysOwnRefusalOnEveryLadder) {
  const std::size_t half = kEmbeddings.size() / 2;
  const struct {
    const char* name;
    Ladder ladder;
    ScriptedReply reply;
    std::uint64_t limit;
    std::uint64_t items;
  } cases[] = {
      {"embeddings text announced", Ladder::embeddings, ScriptedReply::of(200, kEmbeddings), kEmbeddings.size() / 2,
       16},
      {"embeddings text streamed", Ladder::embeddings,
       ScriptedReply::chunked(200, {{0ms, kEmbeddings.substr(0, half)}, {0ms, kEmbeddings.substr(half)}}),
       kEmbeddings.size() * 3 / 4, 16},
      {"embeddings tree", Ladder::embeddings, ScriptedReply::of(200, kEmbeddings), kEmbeddings.size() + 40000, 16},
      {"images tree", Ladder::images, ScriptedReply::of(200, kImages), kImages.size() + 30000, 1},
      {"decision tree", Ladder::decisions, ScriptedReply::of(200, kDecision), kDecision.size() + 40000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedBudget small(c.limit);
    Attempted refused = attempt(c.ladder, c.reply, small, c.items);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->status_code, 503);
    EXPECT_EQ(refused.error->code, "gateway_unavailable");
    EXPECT_EQ(refused.error->retry_after_seconds, std::optional<std::uint32_t>(2));
    EXPECT_EQ(refused.started, 1u);
    ASSERT_EQ(refused.settled.size(), 1u);
    EXPECT_EQ(refused.settled[0]["outcome"], "failed");
    EXPECT_EQ(refused.settled[0]["failure"].at("failure_class"), "unavailable");
    EXPECT_EQ(refused.settled[0]["finalize"], true);
    EXPECT_EQ(refused.held_after, 0u);

    LimitedBudget roomy(UINT64_MAX);
    Attempted served = attempt(c.ladder, c.reply, roomy, c.items);
    EXPECT_FALSE(served.error) << served.error->message;
    EXPECT_EQ(served.started, 1u);
    EXPECT_TRUE(served.settled.empty());
    EXPECT_EQ(served.held_after, 0u);
  }
}

// Speech as events of base64 audio (billed by tokens) or as audio itself
// (billed by characters), and a transcription.
enum class AudioReply { speech_events, speech_audio, transcription };

const std::string kSpeechAudio(48000, '\x7f');
// 8 events of 6000 bytes of audio: about 64 KB of text, 48 KB of audio.
const std::string kSpeechEvents = [] {
  std::string out;
  for (std::size_t at = 0; at < kSpeechAudio.size(); at += 6000) {
    out += R"(data: {"type":"speech.audio.delta","audio":")" + common::base64_encode(kSpeechAudio.substr(at, 6000)) +
           "\"}\n\n";
  }
  return out + R"(data: {"type":"speech.audio.done","usage":{"input_tokens":1,"output_tokens":1}})" + "\n\n";
}();
// About 60 KB of text and as much parsed.
const std::string kTranscription = R"({"text":")" + std::string(60000, 'a') + R"(","duration":1})";

struct AudioAttempted {
  Attempted attempted;
  std::string body;
};

// One audio request of kind `kind` on two rungs, room for two attempts, the
// provider answering `reply` to each, under `budget`.
AudioAttempted attempt_audio(AudioReply kind, const std::string& reply, LimitedBudget& budget) {
  testing_support::LadderFixture f;
  FakeProvider provider;
  server::AppState state = two_attempts(f);
  const char* content_type = kind == AudioReply::speech_audio ? "audio/mpeg" : "application/json";
  provider.script(ScriptedReply::of(200, reply, {{"Content-Type", content_type}}));
  provider.script(ScriptedReply::of(200, reply, {{"Content-Type", content_type}}));

  route_audio::AudioAdmission admission;
  admission.request_id = "r1";
  admission.maximum_total_attempts = 2;
  admission.maximum_same_deployment_attempts = 2;
  admission.maximum_audio_milli = 5000;
  admission.input_characters = 42;
  for (int i = 0; i < 2; ++i) {
    deployment_wire::DeploymentWire rung;
    rung.dialect = "openai_compatible";
    rung.url = provider.url("/v1/audio/x");
    rung.idempotency_key = "idem";
    rung.upstream_payload = boost::json::object{{"model", "m"}};
    rung.timeout_seconds = 0.5;
    admission.route.push_back(std::move(rung));
    admission.billing_modes.push_back(kind == AudioReply::speech_events ? "tokens" : "audio_second");
  }
  audio_upload::AudioUpload upload{"RIFFdata", "talk.wav", "audio/wav"};

  AudioAttempted out;
  {
    settlement::AttemptGuard g = f.guard();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const audio_upload::AudioUpload* audio = kind == AudioReply::transcription ? &upload : nullptr;
    using Outcome = common::Expected<route_audio::Served, errors::PublicError>;
    Outcome result = f.rt.run([&]() -> boost::asio::awaitable<Outcome> {
      Outcome served = co_await route_audio::run_ladder(deadline, state, admission, "sk", g, audio, budget);
      if (g.armed()) g.disarm_finalized();
      co_return served;
    });
    if (!result) out.attempted.error = result.error();
    if (result) out.body = std::move(result->body);
  }
  for (const auto& c : f.plane.calls_of("settle")) {
    out.attempted.settled.push_back(boost::json::parse(c.argument).as_object());
  }
  out.attempted.started = f.plane.calls_of("start_attempt").size();
  out.attempted.held_after = budget.held();
  return out;
}

TEST(ReplyOverBudget, IsTheGatewaysOwnRefusalOnTheAudioLadder) {
  const struct {
    const char* name;
    AudioReply kind;
    const std::string& reply;
    std::uint64_t limit;
    const std::string& served;
  } cases[] = {
      {"speech events text", AudioReply::speech_events, kSpeechEvents, kSpeechEvents.size() / 2, kSpeechAudio},
      {"speech events audio", AudioReply::speech_events, kSpeechEvents, kSpeechEvents.size() + 40000, kSpeechAudio},
      {"speech audio text", AudioReply::speech_audio, kSpeechAudio, kSpeechAudio.size() / 2, kSpeechAudio},
      {"transcription tree", AudioReply::transcription, kTranscription, kTranscription.size() + 30000,
       kTranscription},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedBudget small(c.limit);
    Attempted refused = attempt_audio(c.kind, c.reply, small).attempted;
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->status_code, 503);
    EXPECT_EQ(refused.error->code, "gateway_unavailable");
    EXPECT_EQ(refused.started, 1u);
    ASSERT_EQ(refused.settled.size(), 1u);
    EXPECT_EQ(refused.settled[0]["outcome"], "failed");
    EXPECT_EQ(refused.settled[0]["failure"].at("failure_class"), "unavailable");
    EXPECT_EQ(refused.held_after, 0u);

    LimitedBudget roomy(UINT64_MAX);
    AudioAttempted served = attempt_audio(c.kind, c.reply, roomy);
    EXPECT_FALSE(served.attempted.error) << served.attempted.error->message;
    EXPECT_EQ(served.attempted.started, 1u);
    EXPECT_TRUE(served.attempted.settled.empty());
    EXPECT_EQ(served.body, c.served);
    EXPECT_EQ(served.attempted.held_after, 0u);
  }
}

// A reply that does not fit while another request holds the budget waits
// for the room it needs, taken in one step, and is served once that
// request gives its share back, well within the wait's bound.
TEST(ReplyOverBudget, WaitsForRoomAnotherRequestGivesBack) {
  const std::uint64_t room = one_body_route::reply_room_bytes(kEmbeddings.size());
  // Less than the room while the other holds its share, and what the
  // estimate may miss by beside it.
  LimitedBudget budget(room + 16384);
  ASSERT_TRUE(budget.charge(room / 2));
  std::thread other([&budget, room] {
    std::this_thread::sleep_for(200ms);
    budget.refund(room / 2);
  });
  const auto began = std::chrono::steady_clock::now();
  Attempted served = attempt(Ladder::embeddings, ScriptedReply::of(200, kEmbeddings), budget, 16);
  const auto took = std::chrono::steady_clock::now() - began;
  other.join();
  EXPECT_FALSE(served.error) << served.error->message;
  EXPECT_TRUE(served.settled.empty());
  EXPECT_GE(took, 200ms);
  EXPECT_EQ(served.held_after, 0u);
}

}  // namespace
