// The audio ladder against a scripted control plane and a fake provider on
// 127.0.0.1: what "start_attempt" and "settle" are told, what the provider
// receives, and how each kind of failed attempt ends the request.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "jsonio/compact_json.h"
#include "metrics/metrics.h"
#include "net/fake_provider.h"
#include "net/waterfall_support.h"
#include "route_audio/handlers.h"
#include "route_audio/ladder.h"
#include "test_budget.h"
#include "upstream/network/client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::ReplyStep;
using testing_support::ScriptedReply;

// Fixture for one audio request with two rungs, p0 and p1, that both point at the same fake
// provider. Scripted "start_attempt" replies choose the rung, scripted provider replies decide how
// the attempt goes, and tests then read back what each side received. Script both before calling
// run.
struct AudioLadder : testing_support::LadderFixture {
  FakeProvider provider;
  server::AppState state;
  route_audio::AudioAdmission admission;
  audio_upload::AudioUpload audio{"RIFFdata", "talk.wav", "audio/wav"};
  testing_support::TestBudget budget;

  AudioLadder() {
    upstream::network::ClientSettings s;
    state.upstream = std::make_shared<upstream::network::UpstreamClient>(
        std::move(*upstream::network::UpstreamClient::build(rt.context().get_executor(), s)));
    state.bridge = bridge;
    admission.request_id = "r1";
    admission.maximum_total_attempts = 3;
    admission.maximum_same_deployment_attempts = 2;
    admission.maximum_audio_milli = 5000;
    add_rung("p0");
    add_rung("p1");
  }

  // Appends to the route and to the billing modes together, so that index i in both lists
  // describes the same rung.
  void add_rung(std::string provider_name, std::string billing = "audio_second") {
    deployment_wire::DeploymentWire r;
    r.provider = std::move(provider_name);
    r.dialect = "openai_compatible";
    r.url = provider.url("/v1/audio/transcriptions");
    // The route carries its own content type and an oddly cased idempotency key so that tests can
    // tell whether they get through: the provider must see just one value of each, the multipart
    // type and the rung's "idem-" key.
    r.headers = {{"Authorization", "Bearer pk"}, {"Content-Type", "text/plain"}, {"IDEMPOTENCY-KEY", "no"}};
    r.idempotency_key = "idem-" + r.provider;
    r.timeout_seconds = 5;
    r.upstream_payload = boost::json::parse(R"({"model":"whisper-1","language":["en"]})");
    admission.route.push_back(std::move(r));
    admission.billing_modes.push_back(std::move(billing));
  }

  // Drives the ladder to its end and returns the served reply or the public error. With
  // transcription false no upload is passed, which makes it a speech request whose JSON payload is
  // sent as it is. The coroutine captures by reference, which holds because rt.run returns its
  // result only once the coroutine is done. Each call makes a new guard, so one fixture can serve
  // several requests in a row.
  common::Expected<route_audio::Served, errors::PublicError> run(bool transcription = true,
                                                                 std::chrono::seconds left = 30s) {
    settlement::AttemptGuard g = guard();
    return rt.run([&]() -> boost::asio::awaitable<common::Expected<route_audio::Served, errors::PublicError>> {
      co_return co_await route_audio::run_ladder(std::chrono::steady_clock::now() + left, state, admission, "sk-1",
                                                 g, transcription ? &audio : nullptr, budget);
    });
  }

  // Parses the argument of each recorded call to the method, so tests can compare single fields.
  // An argument that isn't a JSON object throws and fails the test.
  std::vector<boost::json::object> args(const std::string& method) const {
    std::vector<boost::json::object> out;
    for (const auto& c : plane.calls_of(method)) out.push_back(boost::json::parse(c.argument).as_object());
    return out;
  }
};

// Builds the control plane's grant of an attempt: reserve("a1", 0) gives
// {"attempt_id":"a1","route_depth":0}. The id is inserted without escaping, so keep it to plain
// characters.
std::string reserve(const char* id, int depth) {
  return std::string(R"({"attempt_id":")") + id + R"(","route_depth":)" + std::to_string(depth) + "}";
}

TEST(AudioLadderTest, FailedAttemptIsSettledAndTheNextRungServes) {
  AudioLadder f;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 1));
  f.provider.script(ScriptedReply::of(200, "not json"));
  f.provider.script(ScriptedReply::of(200, R"({"text":"hi","duration":2.007})"));
  // The reported 2.007 seconds are 2007 thousandths, exactly the maximum set here, so the bound
  // has to be inclusive and the quantity must not be rounded to whole seconds.
  f.admission.maximum_audio_milli = 2007;

  auto served = f.run();
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->depth, 1u);
  EXPECT_EQ(served->body, R"({"text":"hi","duration":2.007})");
  EXPECT_EQ(served->content_type, "application/json");
  ASSERT_TRUE(served->usage.billed_units);
  EXPECT_EQ(served->usage.billed_units->quantity_milli, 2007u);

  auto starts = f.args("start_attempt");
  ASSERT_EQ(starts.size(), 2u);
  // Compared as text, so key order and the explicit nulls count too. The first call has no earlier
  // attempt, hence a null depth and a null failure.
  EXPECT_EQ(jsonio::compact_json(starts[0]),
            R"({"request_id":"r1","raw_key":"sk-1","attempt_ordinal":0,"current_depth":null,"failure":null})");
  EXPECT_EQ(jsonio::compact_json(starts[1]["failure"]),
            R"({"failure_class":"malformed_response","safe_message":"transcription response is not JSON",)"
            R"("retryable_same_deployment":false,"failover_eligible":true,"rejected_parameter":null,)"
            R"("provider_detail":null})");
  EXPECT_EQ(starts[1]["attempt_ordinal"], 1);
  // The depth of the attempt that just failed, not of the one being asked for.
  EXPECT_EQ(starts[1]["current_depth"], 0);
  // The settlement sees the boundary's message; the provider detail keeps the attempt's own.
  auto settles = f.args("settle");
  // Only the failed attempt is settled by the ladder; the served one comes back to the caller with
  // its usage.
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles[0]["attempt_id"], "a1");
  EXPECT_EQ(settles[0]["outcome"], "failed");
  // Another attempt follows, so this settle must not close the request.
  EXPECT_EQ(settles[0]["finalize"], false);

  auto requests = f.provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& sent = requests[1];
  // The key belongs to the rung that was called, p1, and is the only value sent.
  EXPECT_EQ(sent.values("idempotency-key"), std::vector<std::string>{"idem-p1"});
  auto content_type = sent.values("content-type");
  ASSERT_EQ(content_type.size(), 1u);
  const std::string prefix = "multipart/form-data; boundary=tes-gateway-r1-";
  // A reverse search limited to position 0 is a test for "starts with".
  ASSERT_EQ(content_type[0].rfind(prefix, 0), 0u);
  const std::string boundary = content_type[0].substr(content_type[0].find('=') + 1);
  // The request id is followed by 16 more characters, whose value the test leaves open.
  EXPECT_EQ(boundary.size(), std::string("tes-gateway-r1-").size() + 16u);
  EXPECT_EQ(sent.body.rfind("--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n", 0),
            0u);
  // The file part comes last, directly before the close delimiter, with the upload's own name and
  // type.
  EXPECT_NE(sent.body.find("filename=\"talk.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFFdata\r\n--" + boundary + "--\r\n"),
            std::string::npos);
  // Every attempt of the request uses the same boundary.
  EXPECT_EQ(requests[0].values("content-type"), content_type);
}

TEST(AudioLadderTest, WalkEndsTable) {
  // Each row ends the walk before any provider is called. What must be cleaned up depends on the
  // reply: one without a readable attempt id is abandoned, one naming a1 is settled even though
  // depth 2 lies outside rungs 0 and 1, and an exhausted route or a failed bridge call needs
  // neither.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> starts;  // none: the bridge fails
    int status;
    const char* code;
    const char* message_part;
    std::vector<std::string> calls;  // control-plane methods after the starts
    bool known_unbilled = false;
  } cases[] = {
      {"bridge fails", {std::nullopt}, 500, "internal_error", "gateway request failed", {}},
      {"unreadable", {"[1"}, 500, "internal_error", "gateway request failed", {"abandon"}},
      {"no attempt id", {R"({"route_depth":0})"}, 500, "internal_error", "gateway request failed", {"abandon"}},
      {"depth outside", {reserve("a1", 2)}, 500, "internal_error", "gateway request failed", {"settle"}},
      {"exhausted", {R"({"exhausted":true,"known_unbilled":true})"}, 502, "all_routes_failed",
       "all exact-model deployments are unavailable", {}, true},
      {"exhausted too large",
       {R"({"exhausted":true,"failure":{"failure_class":"provider_internal",)"
        R"("safe_message":"provider output exceeded the gateway response limit"}})"},
       502, "provider_output_too_large", "Provider output exceeded", {}},
  };
  for (const Case& c : cases) {
    AudioLadder f;
    for (const auto& s : c.starts) {
      if (s) {
        f.plane.reply("start_attempt", *s);
      } else {
        f.plane.fail("start_attempt", 1);
      }
    }
    auto served = f.run();
    ASSERT_FALSE(served) << c.name;
    EXPECT_EQ(served.error().status_code, c.status) << c.name;
    EXPECT_EQ(served.error().code, c.code) << c.name;
    // Rows hold only part of the message. In the last row the capital P shows that the public text
    // is not the control plane's safe message passed on verbatim.
    EXPECT_NE(served.error().message.find(c.message_part), std::string::npos) << c.name;
    EXPECT_EQ(served.error().known_unbilled, c.known_unbilled) << c.name;
    std::vector<std::string> after;
    for (const auto& call : f.plane.calls()) {
      if (call.method != "start_attempt") after.push_back(call.method);
    }
    EXPECT_EQ(after, c.calls) << c.name;
    EXPECT_TRUE(f.provider.requests().empty()) << c.name;
  }
}

TEST(AudioLadderTest, ReplyOverTheLimitEndsAsTheBoundarysMalformedResponse) {
  AudioLadder f;
  // Rung 1 is the last, so there is no further rung to fail over to and the settle below is
  // expected to finalize the request.
  f.plane.reply("start_attempt", reserve("a1", 1));
  ScriptedReply announced;
  // The announced length is 64 MiB plus one byte (67108864 + 1), while a single body byte is sent,
  // so the test needs no huge reply.
  announced.steps.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nx"});
  announced.close_after = true;
  f.provider.script(announced);
  auto served = f.run();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().status_code, 502);
  EXPECT_EQ(served.error().code, "all_routes_failed");
  EXPECT_EQ(served.error().message, "provider returned a malformed response; retry the request");
  auto settles = f.args("settle");
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles[0]["finalize"], true);
}

TEST(AudioLadderTest, StalledBodyFailsByTheAttemptTimeoutAndTheSameRungIsCountedAsARetry) {
  AudioLadder f;
  // The body starts at once but its rest comes after 1.5 seconds, well past these 0.2 seconds and
  // far inside the request's 30, so only the attempt's own timeout can end it.
  f.admission.route[0].timeout_seconds = 0.2;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 0));
  f.provider.script(ScriptedReply::chunked(200, {{0ms, "{\"text\":"}, {1500ms, "\"x\",\"duration\":1}"}}));
  f.provider.script(ScriptedReply::of(200, R"({"text":"x","duration":1})"));
  // The counter is shared by the whole process, so the test compares against its value from before
  // the run.
  const auto retries = metrics::METRICS.open_retries.load();
  // The first failure is a timeout, eligible for fail-over to rung 1, so the
  // control plane is asked again; it picks rung 0 once more.
  auto served = f.run();
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(metrics::METRICS.open_retries.load(), retries + 1);
  auto starts = f.args("start_attempt");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["failure"].as_object()["safe_message"], "provider did not finish the audio response in time");
  EXPECT_EQ(starts[1]["failure"].as_object()["failure_class"], "timeout");
}

TEST(AudioLadderTest, SpeechKeepsTheProvidersContentTypeOrNamesTheFormats) {
  AudioLadder f;
  // Speech is billed by input characters in thousandths: 42 characters become 42000.
  f.admission.input_characters = 42;
  f.admission.route[0].upstream_payload = boost::json::parse(R"({"input":"hi","response_format":"opus"})");
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 0));
  f.provider.script(ScriptedReply::of(200, "ID3audio", {{"Content-Type", "Audio/MPEG; q=1"}}));
  // This reply is scripted without a content type, so the type must come from the payload's
  // response_format: opus gives audio/ogg.
  f.provider.script(ScriptedReply::of(200, "OggS"));
  auto first = f.run(false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->content_type, "Audio/MPEG; q=1");
  EXPECT_EQ(first->body, "ID3audio");
  ASSERT_TRUE(first->usage.billed_units);
  EXPECT_EQ(first->usage.billed_units->kind, "character");
  EXPECT_EQ(first->usage.billed_units->quantity_milli, 42000u);
  // Read before the second run, which would add its own request to the list.
  auto sent = f.provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Both sides are compared as parsed JSON, so spacing and key order don't matter.
  EXPECT_EQ(boost::json::parse(sent[0].body), f.admission.route[0].upstream_payload);
  EXPECT_EQ(sent[0].values("idempotency-key"), std::vector<std::string>{"idem-p0"});

  auto second = f.run(false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->content_type, "audio/ogg");
}

TEST(AudioLadderTest, RejectedCredentialOfTheCustomersOwnAccountNamesItsProvider) {
  AudioLadder f;
  // Only rung 0 uses the customer's own account. Its 401 is still reported to the control plane,
  // and once that answers exhausted, the error names p0 instead of giving the general message
  // about unavailable deployments.
  f.admission.route[0].billing_customer_managed = true;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", R"({"exhausted":true})");
  f.provider.script(ScriptedReply::of(401, R"({"error":{"message":"bad key"}})"));
  auto served = f.run();
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().message.find("your connected p0 credential was rejected"), std::string::npos)
      << served.error().message;
  auto starts = f.args("start_attempt");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["failure"].as_object()["failure_class"], "provider_authentication");
}

// The hint keeps its letter case. A name without a dot is returned whole, and one ending in a dot
// gives an empty hint, so callers must expect both.
TEST(AudioHandlers, ContainerHintIsTheFileNameAfterItsLastDot) {
  EXPECT_EQ(route_audio::container_hint("talk.final.MP3"), "MP3");
  EXPECT_EQ(route_audio::container_hint("audio"), "audio");
  EXPECT_EQ(route_audio::container_hint("audio."), "");
}

}  // namespace
