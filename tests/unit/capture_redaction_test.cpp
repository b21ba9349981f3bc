// What capture keeps of a relayed body, from both sides: honest bodies of
// every request shape stay byte for byte as sent, credentials planted in
// every form anywhere in them never stay, and one pass is final.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "capture/relay/relay.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

using capture::relay::redact_body;

std::string redacted(std::string body) {
  redact_body(body);
  return body;
}

// The body as the record's transport holds it: its tree and, for wide
// integers, its source text.
boost::json::value stored(std::string body) {
  auto metadata = capture::relay::read_metadata(
      R"({"wire_request":{"method":"POST"},"headers":[],"timing":null,"relay_completed":true,)"
      R"("client_disconnected":false})");
  EXPECT_TRUE(metadata);
  return capture::relay::Relay{std::move(metadata).value(), std::move(body)}.decode().at("wire_request");
}

// Request bodies as the chat, messages and Responses clients send them,
// with the content the last round's rule cut: tools named by credential
// words and their calls, thinking blocks, logprob items, schema properties
// named "key", "token" and "password", code prose and URLs without user
// information, wide integers.
const char* const kHonestBodies[] = {
    // chat: tools, a tool call, prose with ";", "?", "#", "=".
    R"({"model":"gpt-4o","messages":[{"role":"system","content":"You write Python."},)"
    R"j({"role":"user","content":"import requests; session = requests.Session()\nfor t in toks: x = 1; token = t.next()"},)j"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
    R"("function":{"name":"refresh_token","arguments":"{\"user_id\":\"u1\"}"}}]},)"
    R"({"role":"tool","tool_call_id":"call_1","content":"done; see https://docs.example/a?b=1#c=2"}],)"
    R"("tools":[{"type":"function","function":{"name":"refresh_token","description":"Refresh a token.",)"
    R"("parameters":{"type":"object","properties":{"token":{"type":"string"},"key":{"type":"string"},)"
    R"("password":{"type":"string","minLength":8}},"required":["token","key"]}}}],)"
    R"("logprobs":true,"top_logprobs":2,"max_tokens":100,"stream":true,"stream_options":{"include_usage":true},)"
    R"("prompt_cache_key":"pk-1","seed":18446744073709551615})",
    // messages: tools with credential words, tool_use and its result,
    // thinking with its signature.
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"thinking":{"type":"enabled","budget_tokens":512},)"
    R"("tools":[{"name":"get_session","description":"Look a session up.","input_schema":{"type":"object",)"
    R"("properties":{"session_id":{"type":"string"}},"required":["session_id"]}},)"
    R"({"name":"verify_signature","description":"Check it.","input_schema":{"type":"object","properties":{}}},)"
    R"({"name":"set_password","input_schema":{"type":"object","properties":{"password":{"type":"string"}}}}],)"
    R"("messages":[{"role":"user","content":"Where is my session? Is a=b; c=d a form?"},)"
    R"({"role":"assistant","content":[{"type":"thinking","thinking":"Look it up.","signature":"EqQBCkYIBxgCKkDsig=="},)"
    R"({"type":"tool_use","id":"toolu_01","name":"get_session","input":{"user":"u1"}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"ok"},)"
    R"({"type":"text","text":"Open https://h.example/path;v=1?q=2&page=3#frag now."}]}],"stream":true})",
    // Responses: tools, a function call item and its output, a reasoning
    // item, logprob items.
    R"({"model":"gpt-5","input":[{"role":"user","content":[{"type":"input_text","text":"# heading\nx = a ? b : c;"}]},)"
    R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"gAAAAB"},)"
    R"({"type":"function_call","id":"fc_1","call_id":"call_9","name":"reset_password","arguments":"{}"},)"
    R"({"type":"function_call_output","call_id":"call_9","output":"sent"},)"
    R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[],)"
    R"("logprobs":[{"token":"Hi","logprob":-0.1,"bytes":[72,105],"top_logprobs":[{"token":"Hey","logprob":-2.5,"bytes":[72]}]}]}]}],)"
    R"("tools":[{"type":"function","name":"reset_password","description":"Reset it.","strict":true,)"
    R"("parameters":{"type":"object","properties":{"email":{"type":"string"}},"required":["email"],)"
    R"("additionalProperties":false}}],"include":["message.output_text.logprobs"],"top_logprobs":3,)"
    R"("reasoning":{"effort":"low"},"prompt_cache_key":"k"})",
    // White space and escapes as written, and an honest "key" pair.
    "{\n  \"model\": \"m\",\n  \"messages\": [ {\"role\": \"user\", \"content\": \"caf\\u00e9 \\/ \\\"q\\\"\"} ],\n"
    "  \"metadata\": {\"key\": null, \"api_key\": null, \"n\": 12345678901234567890123}\n}",
    R"({"headers":[{"name":"accept","value":"*/*"}],"idempotency_key":"i-1","token_type":"bearer"})",
};

TEST(CaptureRedaction, HonestBodiesAreStoredAsSent) {
  for (const char* body : kHonestBodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(redacted(body), body);
    const boost::json::value wire = stored(body);
    auto parsed = jsonio::parse(body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(jsonio::compact_json(wire.at("body")), jsonio::compact_json(*parsed));
    if (const auto* source = wire.as_object().if_contains("body_source_json")) {
      EXPECT_EQ(source->as_string(), body);
    }
    // The same values read as the host's metadata.
    boost::json::value tree = *parsed;
    EXPECT_FALSE(capture::relay::redact_json(tree));
  }
}

// The forms a credential was seen to take, each a template whose "@" marks
// the part that must become "[redacted]" ("@@": user information).
// Members planted into an object.
const char* const kMemberForms[] = {
    R"("api_key":"@")",         R"("apiKey":"@")",       R"("X-Api-Key":"@")",     R"("signing_key":"@")",
    R"("master_key":"@")",      R"("client_key":"@")",   R"("passphrase":"@")",    R"("license_key":"@")",
    R"("ssh_key":"@")",         R"("client_secret":"@")", R"("db_password":"@")",  R"("refreshToken":"@")",
    R"("authorization":"@")",   R"("Cookie":"@")",       R"("private_key":["@"])", R"("pin_password":@)",
    R"("credentials":{"user":"@"})",
};
// Values planted into an array or as a member's value; "@" inside a string.
const char* const kValueForms[] = {
    R"({"Name":"X-Api-Key","Value":"@"})",
    R"({"header":"Authorization","value":"@"})",
    R"({"value":"@","key":"x-functions-key"})",
    R"(["authorization","@"])",
    R"("see https://@@h.example/x now")",
    R"("clone https://@@git.example/r.git")",
    R"j("(https://@@h.example/x)")j",
    R"("DATABASE_URL=postgres://@@db/x")",
    R"("first line\nhttps://@@h.example/x")",
    R"("get https://h.example/p?x=1&key=@&y=2 please")",
    R"("back at https://h.example/cb#access_token=@&state=s")",
};

// Plants one form at a random place of `body` (a random object's member or
// array's element), returning the body with the secret and the body the
// redaction must give.
struct Planted {
  std::string body;
  std::string expected;
  std::string secret;
  std::size_t form_end;  // where the planted form ends in `body`
};

Planted plant(const char* honest, std::mt19937& rng) {
  boost::json::value tree = jsonio::parse(honest).value();
  std::vector<boost::json::value*> containers;
  std::vector<boost::json::value*> walk{&tree};
  while (!walk.empty()) {
    boost::json::value* v = walk.back();
    walk.pop_back();
    if (auto* o = v->if_object()) {
      containers.push_back(v);
      for (auto& m : *o) walk.push_back(&m.value());
    } else if (auto* a = v->if_array()) {
      containers.push_back(v);
      for (auto& e : *a) walk.push_back(&e);
    }
  }
  boost::json::value* into = containers[rng() % containers.size()];
  std::string secret;
  do secret = "S" + std::to_string(rng() % 900000 + 100000) + "Z";
  while (std::string_view(honest).find(secret.substr(1, secret.size() - 2)) != std::string_view::npos);
  std::string form;
  if (into->is_object()) {
    const bool member = rng() % 2 == 0;
    form = member ? kMemberForms[rng() % std::size(kMemberForms)]
                  : std::string(R"("planted":[)") + kValueForms[rng() % std::size(kValueForms)] + "]";
  } else {
    form = kValueForms[rng() % std::size(kValueForms)];
  }
  // The template's "@@" is user information ("u:secret"), "@" the secret;
  // a number form plants digits.
  auto fill = [&](std::string_view with_secret, std::string_view with_user) {
    std::string out;
    for (std::size_t i = 0; i < form.size(); ++i) {
      if (form[i] != '@') {
        out.push_back(form[i]);
      } else if (i + 1 < form.size() && form[i + 1] == '@') {
        out.append(with_user);
        out.push_back('@');
        ++i;
      } else {
        out.append(with_secret);
      }
    }
    return out;
  };
  const bool number = form.find(":@") != std::string::npos;
  const std::string digits = secret.substr(1, secret.size() - 2);
  const std::string planted = number ? fill(digits, "") : fill(secret, "u:" + secret);
  const std::string expected_form = number ? fill("\"[redacted]\"", "") : fill("[redacted]", "[redacted]");
  // Written in place by text, so that the expected body is the same text
  // with the secret's part replaced.
  const std::string marker = "\x01planted\x01";
  if (auto* o = into->if_object()) {
    (*o)[marker] = nullptr;
  } else {
    auto& a = into->as_array();
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(rng() % (a.size() + 1)), boost::json::value(marker));
  }
  const std::string text = jsonio::compact_json(tree);
  const std::string written = into->is_object() ? "\"\\u0001planted\\u0001\":null" : "\"\\u0001planted\\u0001\"";
  const std::size_t at = text.find(written);
  EXPECT_NE(at, std::string::npos);
  auto with = [&](const std::string& what) { return text.substr(0, at) + what + text.substr(at + written.size()); };
  return {with(planted), with(expected_form), number ? digits : secret, at + planted.size()};
}

// Every form, planted anywhere in every honest body: the secret is gone
// from what is stored, everything else is as sent, and the stored body is
// settled. Cut and wrapped, the bodies are no JSON, and still lose it.
TEST(CaptureRedaction, PlantedCredentialsAreNeverStoredAndNothingElseChanges) {
  std::mt19937 rng(80);
  for (int round = 0; round < 400; ++round) {
    const char* honest = kHonestBodies[round % std::size(kHonestBodies)];
    const Planted p = plant(honest, rng);
    SCOPED_TRACE(p.body);
    const std::string once = redacted(p.body);
    EXPECT_EQ(once, p.expected);
    EXPECT_EQ(redacted(once), once);
    const std::string transport = jsonio::compact_json(stored(p.body));
    EXPECT_EQ(transport.find(p.secret), std::string::npos) << transport;

    // Not strict JSON: cut past the planted form, or followed by other text.
    for (const std::string& loose :
         {p.body.substr(0, p.form_end + rng() % (p.body.size() - p.form_end + 1)), p.body + " trailing"}) {
      if (jsonio::parse(loose)) continue;
      const std::string read = redacted(loose);
      EXPECT_EQ(read.find(p.secret), std::string::npos) << loose << "\n" << read;
      EXPECT_EQ(redacted(read), read);
      EXPECT_EQ(jsonio::compact_json(stored(loose)).find(p.secret), std::string::npos);
    }
  }
}

// The cases found: what must stay, what must go, and what a second pass
// must leave.
TEST(CaptureRedaction, FoundCasesHold) {
  struct Case {
    std::string body;
    std::string want;  // empty: unchanged
  };
  const Case cases[] = {
      // Bodies that are no strict JSON are read for members, forms and URLs.
      {"x=1&cb=https://u:S1Z@h.example/p", "x=1&cb=https://[redacted]@h.example/p"},
      {"see https://u:S2Z@h.example/x now", "see https://[redacted]@h.example/x now"},
      {R"({"model":"m","api_key":"S8Z","messages":[)", R"({"model":"m","api_key":"[redacted]","messages":[)"},
      {R"({"authorization":"Bearer S9Z"} trailing)", R"({"authorization":"[redacted]"} trailing)"},
      {R"({"model":"m","api_key":"S8)", R"({"model":"m","api_key":"[redacted]")"},
      {R"([{"key":"X-Api-Key","value":"S7Z"},{"key":"S6Z"}] x)", R"([{"key":"X-Api-Key","value":"[redacted]"},{"key":"[redacted]"}] x)"},
      {R"({"value":"S5Z", "Name":"x-api-key"} x)", R"({"value":"[redacted]", "Name":"x-api-key"} x)"},
      // Prose is no URL; a URL in prose is.
      {"a; token = t.next() ?key=1 #sig=2", ""},
      {"read /docs?x=1 and https://h/p;sig=abc&x?y=1", "read /docs?x=1 and https://h/p;sig=[redacted]?y=1"},
      {"https://h/redirect?to=https://u:S3Z@x.example/", "https://h/redirect?to=https://[redacted]@x.example/"},
      // Settled where the last rule was not.
      {";sig=&?", ";sig=[redacted]&?"},
      {R"({"t":";sig=&?"})", ""},
      // A wide integer keeps its digits beside a redacted value.
      {R"({"n":18446744073709551616,"api_key":"S4Z"})", R"({"n":18446744073709551616,"api_key":"[redacted]"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string once = redacted(c.body);
    EXPECT_EQ(once, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(redacted(once), once);
  }
  const boost::json::value wide = stored(R"({"n":18446744073709551616,"api_key":"S4Z"})");
  EXPECT_EQ(wide.at("body_source_json").as_string(), R"({"n":18446744073709551616,"api_key":"[redacted]"})");
}

}  // namespace
