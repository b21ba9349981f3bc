// A stored answer keeps what the model wrote byte for byte, but for the
// values redaction removed from the request: a credential the user pasted
// and the model repeats goes wherever it is spelled, across streamed pieces
// too, and nothing else changes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/link/record_adapter.h"
#include "capture/relay/relay.h"
#include "capture/relay/secrets.h"
#include "capture/response/wire.h"
#include "jsonio/compact_json.h"
#include "support/capture_json.h"

namespace {

using capture::record::Response;
using capture::relay::Secrets;
using capture::response::WireResponse;
using testing_support::compact;
using testing_support::json;

constexpr std::string_view kPasted = "postgres://admin:S1ZpwQ7vXk@db.internal:5432/prod";

// The values removed from a request whose user pasted a connection string.
Secrets pasted_secrets() {
  Secrets removed;
  capture::relay::storable_context(
      json(R"({"messages":[{"role":"user","content":"why does )" + std::string(kPasted) + R"( refuse me?"}]})"),
      removed);
  return removed;
}

std::string json_string(std::string_view text) {
  std::string out;
  jsonio::append_json_string(out, text);
  return out;
}

// One frame per piece, the piece written where `{}` stands as a JSON string.
std::vector<std::string> frames_of(std::string_view shape, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    std::string f(shape);
    f.replace(f.find("{}"), 2, json_string(p));
    out.push_back(f);
  }
  return out;
}

std::string sse(const std::vector<std::string>& frames) {
  std::string body;
  for (const std::string& f : frames) body += "data: " + f + "\n\n";
  return body;
}

std::string stored_frames(std::string body, const Secrets& secrets) {
  WireResponse w;
  w.body = std::move(body);
  w.sse = true;
  w.status = 200;
  w.maximum = UINT64_MAX;
  auto decoded = std::move(w).decode(secrets);
  if (!decoded) return "none";
  return compact(std::get<Response::Sse>(decoded->form).frames);
}

std::string array_of(const std::vector<std::string>& frames) {
  std::string out = "[";
  for (const std::string& f : frames) out += (out.size() > 1 ? "," : "") + compact(json(f));
  return out + "]";
}

// The pasted string in four-character pieces, and the pieces as stored: the
// value gone from all of them, one mark where it began.
const std::vector<std::string> kPieces = {"Use ", "post", "gres", "://a", "dmin", ":S1Z", "pwQ7", "vXk@",
                                          "db.i", "nter", "nal:", "5432", "/pro", "d no", "w"};
const std::vector<std::string> kStoredPieces = {"Use ", "post", "gres", "://[redacted]", "", "", "", "@",
                                                "db.i", "nter", "nal:", "5432", "/pro", "d no", "w"};

TEST(CaptureAnswerSecrets, APastedCredentialGoesFromStreamedPiecesOfEveryDialect) {
  const Secrets secrets = pasted_secrets();
  ASSERT_FALSE(secrets.empty());
  const char* shapes[] = {
      R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":{}},"finish_reason":null}]})",
      R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})",
      R"({"id":"c1","choices":[{"index":0,"delta":{"reasoning_content":{}}}]})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":{}}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":{}}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":{}}})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":{}})",
      R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":{}})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":2,"delta":{}})",
  };
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    EXPECT_EQ(stored_frames(sse(frames_of(shape, kPieces)), secrets), array_of(frames_of(shape, kStoredPieces)));
  }
  // Two choices streamed in turns: each is its own text.
  std::vector<std::string> turns;
  std::vector<std::string> stored_turns;
  const std::string other = R"({"choices":[{"index":1,"delta":{"content":"S1Zp"}}]})";
  const char* shape = R"({"choices":[{"index":0,"delta":{"content":{}}}]})";
  const auto mine = frames_of(shape, kPieces);
  const auto mine_stored = frames_of(shape, kStoredPieces);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    turns.push_back(mine[i]);
    turns.push_back(other);
    stored_turns.push_back(mine_stored[i]);
    stored_turns.push_back(other);
  }
  EXPECT_EQ(stored_frames(sse(turns), secrets), array_of(stored_turns));
}

// However a frame spells it: escaped in the frame's JSON, in a tool call's
// arguments that are JSON text of their own, in logprob tokens, whole.
TEST(CaptureAnswerSecrets, AValueGoesHoweverAFrameSpellsIt) {
  Secrets secrets = pasted_secrets();
  secrets.add(R"(pa"ss\word9)");
  const std::pair<std::string, std::string> rows[] = {
      {R"({"delta":"admin:S1Zp\u0077Q7vXk@db"})", R"({"delta":"[redacted]@db"})"},
      {R"({"delta":"postgres:\/\/admin:S1ZpwQ7vXk@db"})", R"({"delta":"postgres:\/\/[redacted]@db"})"},
      {R"({"arguments":"{\"password\":\"pa\\\"ss\\\\word9\",\"n\":1}"})",
       R"({"arguments":"{\"password\":\"[redacted]\",\"n\":1}"})"},
      {R"({"logprobs":{"content":[{"token":"S1Z","logprob":-1},{"token":"pwQ7","logprob":-1},)"
       R"({"token":"vXk","logprob":-1},{"token":" ok","logprob":-1}]}})",
       R"({"logprobs":{"content":[{"token":"[redacted]","logprob":-1},{"token":"","logprob":-1},)"
       R"({"token":"","logprob":-1},{"token":" ok","logprob":-1}]}})"},
      {R"({"n":18446744073709551616,"text":"S1ZpwQ7vXk"})", R"({"n":18446744073709551616,"text":"[redacted]"})"},
  };
  for (const auto& [sent, kept] : rows) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(secrets.scrubbed_json(sent).value_or(sent), kept);
  }
  // Beside the escapes of lines and tabs, and where an escape's letter
  // would begin a value only as written, not as read.
  Secrets pasted = pasted_secrets();
  ASSERT_TRUE(pasted.plain());
  Secrets letter;
  letter.add("ntokS1ZpwQ");
  const std::pair<Secrets*, std::pair<std::string, std::string>> escapes[] = {
      {&pasted, {R"({"d":"line\nS1ZpwQ7vXk\tend\"q\""})", R"({"d":"line\n[redacted]\tend\"q\""})"}},
      {&letter, {R"({"d":"a\ntokS1ZpwQ"})", R"({"d":"a\ntokS1ZpwQ"})"}},
      {&letter, {R"({"d":"a ntokS1ZpwQ\n"})", R"({"d":"a [redacted]\n"})"}},
  };
  for (const auto& [values, row] : escapes) {
    SCOPED_TRACE(row.first);
    EXPECT_EQ(values->scrubbed_json(row.first).value_or(row.first), row.second);
  }
  // A whole answer keeps its wide number's digits beside the cut value.
  WireResponse w;
  w.body = rows[4].first;
  w.status = 200;
  w.maximum = UINT64_MAX;
  auto whole = std::move(w).decode(secrets);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::get<Response::Json>(whole->form).source_json, rows[4].second);
  EXPECT_EQ(secrets.scrubbed_text("the password is S1ZpwQ7vXk."), "the password is [redacted].");
}

// What the model wrote of its own is content: example credentials, template
// expressions, paths and code stay byte for byte, streamed in pieces or
// whole, however many values the request held.
TEST(CaptureAnswerSecrets, HonestOutputIsStoredAsSent) {
  const Secrets secrets = pasted_secrets();
  const char* honest[] = {
      "DATABASE_URL=postgres://postgres:postgres@localhost:5432/app",
      "mysql://root:root@127.0.0.1:3306/test and redis://user:pass@cache:6379/0",
      "fetch(`https://maps.example.com/api/js?key=YOUR_API_KEY&token=abc123`)",
      "url = f\"https://maps.example.com/geocode?address={q}&key={os.environ['GOOGLE_MAPS_API_KEY']}\"",
      "curl \"https://api.example.com/v1/items?token=$(cat ~/.config/example/token)\"",
      "/oauth/callback?code=4/0AeaYSHA&state=xyz",
      "https://a.acme.com:8443;https://b.acme.com:8443;owner=ops@acme.io",
      "名前,URL\n管理,https://admin:hunter22@example.cn/x\n",
  };
  for (const char* text : honest) {
    SCOPED_TRACE(text);
    // Pieces of four characters, as a stream's deltas split the text.
    std::vector<std::string> pieces;
    const std::string_view t(text);
    for (std::size_t at = 0, n = 0; at < t.size(); n = 0) {
      std::size_t end = at;
      while (end < t.size() && n < 4) {
        ++end;
        while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
        ++n;
      }
      pieces.emplace_back(t.substr(at, end - at));
      at = end;
    }
    const auto frames = frames_of(R"({"choices":[{"index":0,"delta":{"content":{}}}]})", pieces);
    EXPECT_EQ(stored_frames(sse(frames), secrets), array_of(frames));
    const std::string whole = R"({"text":)" + json_string(text) + "}";
    EXPECT_FALSE(secrets.scrubbed_json(whole));
  }
  // No value held: nothing is read.
  EXPECT_FALSE(Secrets{}.scrubbed_json(R"({"text":"S1ZpwQ7vXk"})"));
}

// Which parts of a removed value are searched: the value, a URL's
// password alone, the token after an authorization scheme; a value too
// short to be told from honest words is not.
TEST(CaptureAnswerSecrets, TheValuesSearchedForAreTheRemovedOnesAndTheirRepeatedParts) {
  Secrets s;
  s.add("Bearer sk-S9ZqPlanted");
  s.add("admin:S1ZpwQ7vXk");
  s.add("12345");
  EXPECT_EQ(s.scrubbed_text("key sk-S9ZqPlanted, pw S1ZpwQ7vXk, pin 12345"),
            "key [redacted], pw [redacted], pin 12345");
  // Overlapping values are one mark; a value given twice is two.
  EXPECT_EQ(s.scrubbed_text("admin:S1ZpwQ7vXk!"), "[redacted]!");
  EXPECT_EQ(s.scrubbed_text("S1ZpwQ7vXkS1ZpwQ7vXk!"), "[redacted][redacted]!");
}

// What the provider produced beside the answer loses the value too when
// the record takes its answer: tool calls, reasoning and its source, thought
// parts, logprob tokens; a relayed exchange's header values join the
// request's.
TEST(CaptureAnswerSecrets, TheProviderMembersLoseTheValueWhenTheRecordTakesItsAnswer) {
  capture::record::Record r;
  r.request.secrets = std::make_shared<const Secrets>(pasted_secrets());
  r.request.context = std::make_shared<const boost::json::value>(json(R"({"schema_version":1,"request":{}})"));
  r.provider_tool_calls_json =
      R"([{"call_id":"c","name":"connect","raw_arguments":"{\"dsn\":\"postgres://admin:S1ZpwQ7vXk@db/p\",\"t\":\"tok-R7ZqRelayed\"}"}])";
  r.provider_reasoning = "use admin:S1ZpwQ7vXk as given";
  r.provider_reasoning_source_json = R"("use admin:S1ZpwQ7vXk as given")";
  r.gemini_thought_parts.push_back(
      std::make_shared<const boost::json::value>(json(R"({"text":"the password S1Zpw","thought":true})")));
  r.gemini_thought_parts.push_back(
      std::make_shared<const boost::json::value>(json(R"({"text":"Q7vXk is set","thought":true})")));
  capture::logprobs::Captured logprobs;
  for (const char* t : {"pw", " S1Zp", "wQ7v", "Xk", "."}) logprobs.content.push_back({t, {}, std::nullopt, -1});
  logprobs.logprobs_injected = true;
  r.provider_logprobs = logprobs;
  capture::link::RecordAdapter adapter(std::move(r));

  WireResponse wire;
  wire.body = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"pw S1ZpwQ7vXk.\"}}]}\n\n";
  wire.sse = true;
  wire.status = 200;
  wire.maximum = UINT64_MAX;
  auto metadata = capture::relay::read_metadata(
      R"({"headers":[["authorization","Bearer tok-R7ZqRelayed"]],"timing":{},"relay_completed":true,)"
      R"("client_disconnected":false})");
  ASSERT_TRUE(metadata);
  wire.relay = capture::relay::Relay{std::move(metadata).value(), ""};
  adapter.absorb(std::make_unique<capture::link::WireAdapter>(std::move(wire)), std::nullopt);

  const capture::record::Record& kept = adapter.record();
  EXPECT_EQ(kept.provider_tool_calls_json,
            R"([{"call_id":"c","name":"connect","raw_arguments":"{\"dsn\":\"postgres://[redacted]@db/p\",\"t\":\"[redacted]\"}"}])");
  EXPECT_EQ(kept.provider_reasoning, "use [redacted] as given");
  EXPECT_EQ(kept.provider_reasoning_source_json, R"("use [redacted] as given")");
  ASSERT_EQ(kept.gemini_thought_parts.size(), 2u);
  EXPECT_EQ(compact(*kept.gemini_thought_parts[0]), R"({"text":"the password [redacted]","thought":true})");
  EXPECT_EQ(compact(*kept.gemini_thought_parts[1]), R"({"text":" is set","thought":true})");
  ASSERT_TRUE(kept.provider_logprobs);
  std::string tokens;
  for (const auto& t : kept.provider_logprobs->content) tokens += t.token + "|";
  EXPECT_EQ(tokens, "pw| [redacted]|||.|");
  ASSERT_TRUE(kept.response);
  EXPECT_EQ(compact(std::get<Response::Sse>(kept.response->form).frames),
            R"([{"choices":[{"index":0,"delta":{"content":"pw [redacted]."}}]}])");
}

}  // namespace
