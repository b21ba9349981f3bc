// What a text frame of a Responses WebSocket session asks for, and the
// prewarm acknowledgement built for "generate": false.
#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "route_responses_ws/frame.h"

namespace {

namespace ws = route_responses_ws;
namespace json = boost::json;

// Expected for text that doesn't parse and also for valid JSON that isn't an object: the cases
// below include an array and a bare number.
constexpr const char* kNotJson = "invalid_json";
constexpr const char* kTypeMessage = "WebSocket request frames must be tagged \"type\": \"response.create\".";
constexpr const char* kStreamMessage = "The 'stream' parameter is not supported on /v1/responses.";

// Each refusal is a 400 of type invalid_request_error, so only the code and message tell the cases
// apart.
TEST(DecideFrame, RefusalsCarryTheirCodeAndMessage) {
  struct Case {
    const char* frame;
    const char* code;
    const char* message;  // null: not checked
  };
  // A missing type, a null one and an array holding the right string are refused just like a wrong
  // string. The last row shows that "generate": true doesn't lift the refusal of "stream": false.
  const std::vector<Case> cases = {
      {"not json", kNotJson, "Request body must contain valid JSON. Re-encode the payload and resend."},
      {"[1,2]", kNotJson, nullptr},
      {"7", kNotJson, nullptr},
      {"{\"type\":\"response.create\"", kNotJson, nullptr},
      {"{\"model\":\"m\"}", "invalid_request", kTypeMessage},
      {"{\"type\":\"response.cancel\"}", "invalid_request", kTypeMessage},
      {"{\"type\":null}", "invalid_request", kTypeMessage},
      {"{\"type\":[\"response.create\"]}", "invalid_request", kTypeMessage},
      {"{\"type\":\"response.create\",\"stream\":false}", "invalid_request", kStreamMessage},
      {"{\"type\":\"response.create\",\"generate\":true,\"stream\":false}", "invalid_request", kStreamMessage},
  };
  for (const Case& c : cases) {
    auto d = ws::decide_frame(c.frame);
    const auto* r = std::get_if<ws::Refusal>(&d);
    // Fatal, because the lines after it read through r, which points into d.
    ASSERT_NE(r, nullptr) << c.frame;
    EXPECT_EQ(r->error.status_code, 400) << c.frame;
    EXPECT_EQ(r->error.code, c.code) << c.frame;
    EXPECT_EQ(r->error.error_type, "invalid_request_error") << c.frame;
    if (c.message != nullptr) {
      EXPECT_EQ(r->error.message, c.message) << c.frame;
    }
  }
}

// Bodies are compared as text, so member order counts. Removing a member moves the last one into
// its place: in the first case tools takes the slot of type, giving tools, model, input, and
// stream is then appended.
TEST(DecideFrame, RequestBodiesAreTheFrameRewrittenBySwapRemoval) {
  struct Case {
    const char* frame;
    const char* body;
  };
  // Only the booleans are special: "generate" as null or "false" still makes an ordinary request,
  // and "stream" as null or "false" is overwritten with true where it stands instead of being
  // refused.
  const std::vector<Case> cases = {
      {R"({"type":"response.create","model":"m","input":"i","tools":[]})",
       R"({"tools":[],"model":"m","input":"i","stream":true})"},
      {R"({"model":"m","type":"response.create","generate":true,"input":"i"})",
       R"({"model":"m","input":"i","stream":true})"},
      {R"({"type":"response.create","generate":null,"stream":"false","model":"m"})",
       R"({"model":"m","stream":true})"},
      {R"({"type":"response.create","stream":null,"generate":"false"})", R"({"stream":true})"},
      {R"({"stream":true,"model":"m","type":"response.create"})", R"({"stream":true,"model":"m"})"},
  };
  for (const Case& c : cases) {
    auto d = ws::decide_frame(c.frame);
    const auto* call = std::get_if<ws::InProcess>(&d);
    ASSERT_NE(call, nullptr) << c.frame;
    EXPECT_EQ(call->body, c.body) << c.frame;
  }
}

// The same "stream": false that is refused for a generation passes here and stays in the frame.
// Taking out type moves stream to the front, and generate is then last, so stream, model remain.
TEST(DecideFrame, GenerateFalseIsAPrewarmWhateverStreamSays) {
  auto d = ws::decide_frame(R"({"type":"response.create","model":"m","generate":false,"stream":false})");
  const auto* p = std::get_if<ws::Prewarm>(&d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(jsonio::compact_json(p->frame), R"({"stream":false,"model":"m"})");
}

std::string event_type(const std::string& frame) {
  auto v = jsonio::parse(frame);
  // Not an ASSERT, since GoogleTest's fatal assertions can't be used in a function that returns a
  // value.
  EXPECT_TRUE(v && v->is_object()) << frame;
  return std::string(v->at("type").as_string());
}

std::string response_id(const std::string& frame) {
  auto v = jsonio::parse(frame);
  return std::string(v->at("response").at("id").as_string());
}

TEST(PrewarmReply, AcknowledgesWithThreeEventsOfOneResponse) {
  // Starts away from zero so that the check for 42 shows one number taken by the whole reply, not
  // one for each of its three frames.
  std::atomic<std::uint64_t> sequence{41};
  json::object frame{{"model", "m"}};
  ws::PrewarmReply reply = ws::prewarm_reply(frame, 1700000000, sequence);
  ASSERT_FALSE(reply.error);
  ASSERT_EQ(reply.frames.size(), 3u);
  EXPECT_EQ(event_type(reply.frames[0]), "response.created");
  EXPECT_EQ(event_type(reply.frames[1]), "response.in_progress");
  EXPECT_EQ(event_type(reply.frames[2]), "response.completed");
  const std::string id = response_id(reply.frames[0]);
  // regex_match must cover the whole id, so a longer one or one with capital hex digits fails.
  EXPECT_TRUE(std::regex_match(id, std::regex("resp_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(response_id(reply.frames[1]), id);
  EXPECT_EQ(response_id(reply.frames[2]), id);
  EXPECT_EQ(sequence.load(), 42u);

  // The same second, the next number: another id.
  ws::PrewarmReply again = ws::prewarm_reply(frame, 1700000000, sequence);
  ASSERT_EQ(again.frames.size(), 3u);
  EXPECT_NE(response_id(again.frames[0]), id);
}

TEST(PrewarmReply, RefusesWhatOnlyAGenerationCanAnswer) {
  struct Case {
    const char* frame;
    const char* code;  // null: acknowledged
  };
  // Presence alone refuses gateway, logprobs and top_logprobs, even when null or false, and
  // gateway is reported ahead of logprobs. An include counts only as an array with exactly that
  // string among its elements: a bare string or a trailing space is acknowledged. Odd types of
  // model and tools are acknowledged too.
  const std::vector<Case> cases = {
      {R"({"gateway":null})", "unsupported_parameter"},
      {R"({"gateway":{},"logprobs":true})", "unsupported_parameter"},
      {R"({"logprobs":false})", "invalid_request"},
      {R"({"top_logprobs":null})", "invalid_request"},
      {R"({"include":["x","message.output_text.logprobs"]})", "invalid_request"},
      {R"({"include":"message.output_text.logprobs"})", nullptr},
      {R"({"include":["message.output_text.logprobs "]})", nullptr},
      {R"({"model":7,"tools":"not an envelope"})", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh counter for each case, so that the zero expected after a refusal can't be disturbed
    // by an acknowledged case before it.
    std::atomic<std::uint64_t> sequence{0};
    auto parsed = jsonio::parse(c.frame);
    ASSERT_TRUE(parsed) << c.frame;
    ws::PrewarmReply reply = ws::prewarm_reply(parsed->as_object(), 0, sequence);
    if (c.code == nullptr) {
      EXPECT_FALSE(reply.error) << c.frame;
      EXPECT_EQ(reply.frames.size(), 3u) << c.frame;
      continue;
    }
    ASSERT_TRUE(reply.error) << c.frame;
    EXPECT_TRUE(reply.frames.empty());
    EXPECT_EQ(reply.error->code, c.code) << c.frame;
    EXPECT_EQ(reply.error->status_code, 400);
    // A refused prewarm takes no number.
    EXPECT_EQ(sequence.load(), 0u) << c.frame;
  }
  std::atomic<std::uint64_t> sequence{0};
  auto gateway = ws::prewarm_reply(json::object{{"gateway", nullptr}}, 0, sequence);
  EXPECT_EQ(gateway.error->param, std::optional<std::string>("gateway"));
  EXPECT_EQ(gateway.error->message, "gateway requires generate=true. Remove gateway for a prewarm request.");
}

TEST(FrameData, TakesTheTextBetweenTheDataMarkerAndTheBlankLine) {
  struct Case {
    const char* frame;
    std::optional<std::string> data;
  };
  // The first marker counts, and a second data line stays in the text as it is. Empty data gives
  // an empty string, distinct from no result. There is no result when data opens the frame, when
  // the space after the colon is missing or when the frame ends in a single line end.
  const std::vector<Case> cases = {
      {"event: e\ndata: {\"a\":1}\n\n", "{\"a\":1}"},
      {"event: e\ndata: x\ndata: y\n\n", "x\ndata: y"},
      {"event: e\ndata: \n\n", ""},
      {"data: {}\n\n", std::nullopt},
      {"event: e\ndata: {}\n", std::nullopt},
      {"event: e\ndata: \n", std::nullopt},
      {"event: e\ndata:{}\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ws::frame_data(c.frame);
    // The result is copied into a std::string so that it compares with the expected optional,
    // keeping nullopt apart from empty text.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.data) << c.frame;
  }
}

}  // namespace
