/*
 * Checks how a captured record becomes a stored experience row. The tests take a fake record,
 * change what they need, and pass it to prepare_experience with a list of policies and a byte
 * limit for the record. They then compare the outcome, the row's columns or the JSON payload
 * parsed back from the row. Two smaller helpers, the hashed id and the conversion to whole
 * seconds, are tested directly, since the row's experience_id and captured_at agree with them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/sqlite/experience.h"
#include "common/sha256.h"
#include "jsonio/reader.h"
#include "support/fake_capture_record.h"

namespace {

using namespace capture::sqlite;
using capture::delivery::ResponseView;
using capture::sqlite::Policy;
using testing_support::FakeRecord;

// Only the byte limit per experience can be varied here, because it is the one limit these tests
// probe. The others are fixed at values that don't get in the way.
Policy policy(std::string user, std::string app, std::uint64_t experience_bytes = 1'000'000) {
  Policy p;
  p.scope = {std::move(user), std::move(app)};
  p.enabled = true;
  p.maximum_experiences = 10;
  p.maximum_storage_bytes = 10'000'000;
  p.maximum_experience_bytes = experience_bytes;
  p.retention_seconds = 3600;
  return p;
}

// The baseline that yields Outcome::row under policy("user-1", "app-1"): a JSON answer with a
// string id. Tests change one property at a time, so a different outcome can be traced to that
// change.
FakeRecord json_record(std::uint16_t status = 200) {
  FakeRecord r;
  r.response_kind = ResponseView::Kind::json;
  r.status = status;
  r.body = boost::json::object{{"id", "resp-1"}};
  return r;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The early return
// of a JSON null then keeps a missing row from being dereferenced.
boost::json::value payload_of(const Prepared& p) {
  EXPECT_EQ(p.outcome, Outcome::row);
  if (!p.row) return nullptr;
  return *jsonio::parse(p.row->payload);
}

TEST(LocalPayload, ExperienceIdIsTheHashOfTheCompactKey) {
  std::string id = experience_id("u", "a", "r\n", "responses");
  // The id passed in ends in a real newline, while the raw string holds a backslash and an n. The
  // hash is therefore taken over the JSON-escaped text, without spaces between the elements.
  EXPECT_EQ(id, "experience-" + common::sha256_hex(R"(["u","a","r\n","responses"])"));
  // 11 characters of "experience-" plus 64 hex digits of SHA-256, 75 in all.
  EXPECT_EQ(id.size(), 11u + 64u);
  EXPECT_EQ(id, experience_id("u", "a", "r\n", "responses"));
  EXPECT_NE(id, experience_id("u", "a", "r\n", "messages"));
}

TEST(LocalPayload, WholeSeconds) {
  // Fractions are cut, not rounded: .9 does not carry to the next second.
  EXPECT_EQ(whole_seconds(1700000000.9), 1700000000u);
  // Negative numbers and NaN become 0, and 1e30, far above the 64-bit maximum of about 1.8e19,
  // becomes that maximum. A plain cast of such values to an unsigned integer is undefined in C++,
  // so the clamping has to come first.
  EXPECT_EQ(whole_seconds(-3.5), 0u);
  EXPECT_EQ(whole_seconds(std::nan("")), 0u);
  EXPECT_EQ(whole_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
}

// Compares the payload as text, so member order, nulls and number formatting all count. Adding,
// renaming or reordering a member breaks this test even when the JSON means the same.
TEST(LocalPayload, ExactDocument) {
  FakeRecord r = json_record();
  r.id = "req-9";
  r.at = 1700000000.9;
  r.record_protocol = capture::delivery::Protocol::responses;
  // The previous response id is a number on purpose: it must come out as 7, not as the string "7",
  // both as parent_response_id and inside request.
  r.record_context = boost::json::object{
      {"request", boost::json::object{{"previous_response_id", 7}}}, {"session_id", "s1"}};
  // The source text is stored as a JSON string, so its quotes appear escaped in the expected
  // payload instead of as a nested object.
  r.source_json = std::string(R"({"id":"resp-1"})");
  r.reasoning = std::string("think");
  r.tool_calls = std::string("[]");
  r.metrics = boost::json::object{{"latency_ms", 5}};
  Prepared p = prepare_experience(r, {policy("user-1", "app-1")}, 1'000'000);
  ASSERT_EQ(p.outcome, Outcome::row);
  const std::string id = experience_id("user-1", "app-1", "req-9", "responses");
  EXPECT_EQ(p.row->payload,
            R"({"schema_version":1,"experience_id":")" + id +
                R"(","response_id":"resp-1","episode_id":"s1","parent_response_id":7,)"
                R"("scope":{"user_id":"user-1","application_id":"app-1"},"protocol":"responses",)"
                R"("captured_at":1700000000.9,"request":{"tes_context":{"request":{"previous_response_id":7},"session_id":"s1"},)"
                R"("tes_capture_output":{"response":{"kind":"json","status":200,"body":{"id":"resp-1"},"source_json":"{\"id\":\"resp-1\"}"},)"
                R"("provider_reasoning":"think","provider_reasoning_source_json":null,"provider_tool_calls_json":"[]",)"
                R"("metrics":{"latency_ms":5},"gemini_thought_parts":[],"gemini_thought_parts_source_json":null},)"
                R"("previous_response_id":7},"response":{"id":"resp-1"},)"
                R"("provenance":{"source_id":"req-9","model_id":"model-a","deployment_id":null}})");
  EXPECT_EQ(p.row->experience_id, id);
  EXPECT_EQ(p.row->response_id, "resp-1");
  // The row's column holds whole seconds, while the payload above keeps the fraction,
  // 1700000000.9.
  EXPECT_EQ(p.row->captured_at, 1700000000u);
}

TEST(LocalPayload, BindingAndResponseGate) {
  // The matching policy stands second, so taking the first entry without comparing scopes would
  // fail here.
  std::vector<Policy> two = {policy("user-0", "app-1"), policy("user-1", "app-1")};
  FakeRecord second = json_record();
  Prepared p = prepare_experience(second, two, 1'000'000);
  ASSERT_EQ(p.outcome, Outcome::row);
  EXPECT_EQ(p.row->policy.scope.user_id, "user-1");

  // Outcome::nothing marks a response that is not eligible for storing, and Outcome::cannot an
  // eligible one whose row can't be built, such as one with a numeric id. The statuses 199, 299
  // and 400 probe the edges of the 2xx range.
  struct Case {
    const char* name;
    std::function<void(FakeRecord&)> change;
    Outcome outcome;
  } cases[] = {
      {"other application", [](FakeRecord& r) { r.record_scope.application_id = "app-2"; }, Outcome::unbound},
      {"no response", [](FakeRecord& r) { r.response_kind = ResponseView::Kind::none; }, Outcome::nothing},
      {"spilled", [](FakeRecord& r) { r.response_kind = ResponseView::Kind::spilled; }, Outcome::nothing},
      {"json 400", [](FakeRecord& r) { r.status = 400; }, Outcome::nothing},
      {"json 299", [](FakeRecord& r) { r.status = 299; }, Outcome::row},
      {"json 199", [](FakeRecord& r) { r.status = 199; }, Outcome::nothing},
      {"projection error", [](FakeRecord& r) { r.projection.ended_without_error = false; }, Outcome::nothing},
      {"incomplete but clean", [](FakeRecord& r) { r.projection.completed = false; }, Outcome::row},
      {"sse disconnected",
       [](FakeRecord& r) {
         // An event stream that lost its client or was cut short yields no row, even though its
         // status is still 200.
         r.response_kind = ResponseView::Kind::sse;
         r.client_disconnected = true;
       },
       Outcome::nothing},
      {"sse truncated",
       [](FakeRecord& r) {
         r.response_kind = ResponseView::Kind::sse;
         r.truncated = true;
       },
       Outcome::nothing},
      {"sse clean", [](FakeRecord& r) { r.response_kind = ResponseView::Kind::sse; }, Outcome::row},
      {"no id", [](FakeRecord& r) { r.projection.response = boost::json::object{{"id", 5}}; }, Outcome::cannot},
      {"reasoning fails", [](FakeRecord& r) { r.reasoning_fails = true; }, Outcome::cannot},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that one change cannot leak into the next.
    FakeRecord r = json_record();
    c.change(r);
    EXPECT_EQ(prepare_experience(r, two, 1'000'000).outcome, c.outcome) << c.name;
  }
}

// Measures the payload once, then sets each limit in turn to exactly that size and to one byte
// less. The limit is inclusive, and whichever of the two is smaller decides.
TEST(LocalPayload, ByteLimitIsTheSmallerOfPolicyAndRecord) {
  FakeRecord r = json_record();
  // The size can be reused because the limits themselves are not written into the payload.
  std::size_t exact = prepare_experience(r, {policy("user-1", "app-1")}, 1'000'000).row->payload.size();
  EXPECT_EQ(prepare_experience(r, {policy("user-1", "app-1", exact)}, 1'000'000).outcome, Outcome::row);
  EXPECT_EQ(prepare_experience(r, {policy("user-1", "app-1", exact - 1)}, 1'000'000).outcome, Outcome::cannot);
  EXPECT_EQ(prepare_experience(r, {policy("user-1", "app-1")}, exact).outcome, Outcome::row);
  EXPECT_EQ(prepare_experience(r, {policy("user-1", "app-1")}, exact - 1).outcome, Outcome::cannot);
}

// The episode id is the conversation id from the request metadata if usable, else the session id,
// else null. Usable means a string that is neither blank nor too long; " c1 " keeps its spaces.
// The parent id is less strict: the number 12 passes through unchanged, while the numeric session
// id 5 gives null.
TEST(LocalPayload, EpisodeAndParentIds) {
  const std::string long_id(513, 'c');
  struct Case {
    boost::json::value context;
    boost::json::value episode;
    boost::json::value parent;
  } cases[] = {
      {boost::json::object{{"request", boost::json::object{{"metadata", boost::json::object{{"conversation_id", " c1 "}}}}},
                           {"session_id", "abc"}},
       " c1 ", nullptr},
      {boost::json::object{{"request", boost::json::object{{"metadata", boost::json::object{{"conversation_id", long_id}}}}},
                           {"session_id", "abc"}},
       "abc", nullptr},
      {boost::json::object{{"request", boost::json::object{{"metadata", boost::json::object{{"conversation_id", "   "}}}}},
                           {"session_id", "abc"}},
       "abc", nullptr},
      {boost::json::object{{"request", boost::json::object{{"previous_response_id", "resp-0"}}}}, nullptr, "resp-0"},
      {boost::json::object{{"request", boost::json::object{{"previous_response_id", 12}}}, {"session_id", 5}},
       nullptr, 12},
  };
  for (const Case& c : cases) {
    FakeRecord r = json_record();
    r.record_context = c.context;
    boost::json::value doc = payload_of(prepare_experience(r, {policy("user-1", "app-1")}, 1'000'000));
    EXPECT_EQ(doc.at("episode_id"), c.episode) << c.context;
    EXPECT_EQ(doc.at("parent_response_id"), c.parent);
    // The request repeats the parent id, as null when the context has none.
    EXPECT_EQ(doc.at("request").at("previous_response_id"), c.parent);
  }
}

TEST(LocalPayload, LogprobsMemberOnlyWhenCarried) {
  FakeRecord r = json_record();
  boost::json::value without = payload_of(prepare_experience(r, {policy("user-1", "app-1")}, 1'000'000));
  // Without log probabilities the member is left out, unlike provider_reasoning_source_json, which
  // is written as null when absent.
  EXPECT_FALSE(without.at("request").at("tes_capture_output").as_object().contains("provider_logprobs"));
  r.logprobs = boost::json::object{{"content", boost::json::array{}}};
  boost::json::value with = payload_of(prepare_experience(r, {policy("user-1", "app-1")}, 1'000'000));
  const auto& out = with.at("request").at("tes_capture_output").as_object();
  ASSERT_TRUE(out.contains("provider_logprobs"));
  // Boost.JSON objects keep insertion order, so the entry before end() is the one added last. The
  // optional member must not shift the others.
  EXPECT_EQ(std::prev(out.end())->key(), "provider_logprobs");
}

// Source text replaces the captured value for projection only when it parses to the right shape:
// an array for an event stream, while an object serves for a JSON body. "{}" is valid JSON but no
// array, so the stream case falls back to the captured frames.
TEST(LocalPayload, SourceJsonIsProjectedWhenItParses) {
  const boost::json::array captured{boost::json::object{{"a", 1}}};
  struct Case {
    ResponseView::Kind kind;
    std::optional<std::string> source;
    boost::json::value projected;
  } cases[] = {
      {ResponseView::Kind::sse, std::string(R"([{"b":2}])"), boost::json::array{boost::json::object{{"b", 2}}}},
      {ResponseView::Kind::sse, std::string("not json"), captured},
      {ResponseView::Kind::sse, std::string("{}"), captured},
      {ResponseView::Kind::sse, std::nullopt, captured},
      {ResponseView::Kind::json, std::string(R"({"id":"x"})"), boost::json::object{{"id", "x"}}},
      {ResponseView::Kind::json, std::string("{"), captured},
  };
  for (const Case& c : cases) {
    FakeRecord r = json_record();
    r.response_kind = c.kind;
    // Frames and body get the same value, so the expected fallback is the same for both kinds.
    r.frames = captured;
    r.body = captured;
    r.source_json = c.source;
    boost::json::value doc = payload_of(prepare_experience(r, {policy("user-1", "app-1")}, 1'000'000));
    // The fake notes what it was given to project, so this can only be read after
    // prepare_experience has run.
    EXPECT_EQ(r.projected, c.projected) << c.source.value_or("-");
    // The payload keeps the response as captured, source text included.
    const auto& kept = doc.at("request").at("tes_capture_output").at("response");
    EXPECT_EQ(kept.at("source_json"), c.source ? boost::json::value(*c.source) : nullptr);
  }
}

}  // namespace
