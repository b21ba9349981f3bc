// What capture keeps of a relayed body, from both sides: honest bodies of
// every request shape stay byte for byte as sent, credentials planted in
// every form anywhere in them never stay, and one pass is final.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "capture/relay/names.h"
#include "capture/relay/relay.h"
#include "capture/relay/text_reading.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "support/child_peak.h"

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
    // Names that only share a word with a credential's, as metadata and as
    // an agent's tool inputs: a browser's key press, an issue key, DynamoDB
    // keys, a letter's signature, a coin's ticker, paging and model tokens,
    // a table whose first cell reads "Session".
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"metadata":{"user_id":"u-1"},"messages":[)"
    R"({"role":"user","content":"Press enter, then file it."},{"role":"assistant","content":[)"
    R"({"type":"tool_use","id":"toolu_1","name":"browser","input":{"action":"key","key":"Enter"}},)"
    R"({"type":"tool_use","id":"toolu_2","name":"jira","input":{"issue_key":"PROJ-123","fields":{"summary":"x"}}},)"
    R"({"type":"tool_use","id":"toolu_3","name":"dynamodb_get_item","input":{"TableName":"users",)"
    R"("Key":{"pk":{"S":"USER#1"},"sk":{"S":"PROFILE"}},"hash_key":"pk","range_key":"sk"}},)"
    R"({"type":"tool_use","id":"toolu_4","name":"s3","input":{"object_key":"a/b.txt","public_key":"ssh-ed25519 AAAAC3Nz",)"
    R"("translation_key":"home.title","hot_key":"ctrl+k","key":"k1","secretary":"Ms. Lee"}},)"
    R"({"type":"tool_use","id":"toolu_5","name":"email","input":{"signature":"Best regards,\nAlice","token":"ETH",)"
    R"("next_page_token":"CAEQ","eos_token":"</s>","session_number":3,"password_policy":{"min_length":12},)"
    R"("rows":[["Session","Speaker"],["Keynote","Ada"]]}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_5","content":)"
    R"("name,url,email\nAcme Corp,https://acme.com,sales@acme.com,+1-555-0100"}]}]})",
    R"({"model":"gpt-4o","metadata":{"session_id":"sess-42","trace_id":"t-1"},"messages":[)"
    R"({"role":"user","content":"请访问https://example.com，有问题联系admin@example.com。谢谢"},)"
    R"({"role":"user","content":"deps: {\"x\":\"git+ssh://git@github.com/acme/x.git\"}, ssh://git@github.com/acme/y.git, )"
    R"j(ftp://anonymous@ftp.example.org/pub, [docs](https://h.example/docs?page=2)"},)j"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":)"
    R"({"name":"press","arguments":"{\"key\":\"Enter\",\"issue_key\":\"PROJ-1\",\"token\":\"ETH\"}"}}]}]})",
    R"({"model":"gpt-5","metadata":{"session_id":"sess-42"},"input":[{"type":"function_call","call_id":"c1",)"
    R"("name":"lookup","arguments":"{\"Key\":{\"pk\":{\"S\":\"USER#1\"}}}"},)"
    R"({"type":"function_call_output","call_id":"c1","output":"caf\u00e9 \/ ok"}]})",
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
    R"("credentials":{"user":"@"})", R"("headers":{"x-functions-key":"@"})",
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

// Whether a member's value is content, as the documentation names it: a
// message's content, parts and tool calls, a call item's input, arguments
// and output. Content keeps its names, so only the URL forms are planted
// there.
bool content_member(const boost::json::object& owner, std::string_view key) {
  if (owner.contains("role")) {
    return key == "content" || key == "parts" || key == "tool_calls" || key == "function_call";
  }
  const boost::json::value* type = owner.if_contains("type");
  if (type == nullptr || !type->is_string() || (key != "input" && key != "arguments" && key != "output")) return false;
  const std::string_view t = type->get_string();
  return t.ends_with("_call") || t.ends_with("_call_output") || t.ends_with("tool_use") || t.ends_with("tool_result");
}

Planted plant(const char* honest, std::mt19937& rng) {
  boost::json::value tree = jsonio::parse(honest).value();
  struct Container {
    boost::json::value* value;
    bool content;
    bool schema_property = false;
  };
  std::vector<Container> containers;
  std::vector<Container> walk{{&tree, false}};
  while (!walk.empty()) {
    const Container at = walk.back();
    walk.pop_back();
    if (auto* o = at.value->if_object()) {
      // A schema under a credential's name stays one while its members are
      // keywords: a member planted there makes it a credential's whole.
      if (!at.schema_property) containers.push_back(at);
      for (auto& m : *o) {
        const bool property = !at.content && m.value().is_object() &&
                              capture::relay::credential_name(m.key(), capture::relay::Vocabulary::Member);
        walk.push_back({&m.value(), at.content || content_member(*o, m.key()), property});
      }
    } else if (auto* a = at.value->if_array()) {
      containers.push_back(at);
      for (auto& e : *a) walk.push_back({&e, at.content, false});
    }
  }
  const Container chosen = containers[rng() % containers.size()];
  boost::json::value* into = chosen.value;
  std::vector<const char*> url_forms;
  for (const char* f : kValueForms) {
    if (std::string_view(f).find("://") != std::string_view::npos) url_forms.push_back(f);
  }
  auto value_form = [&]() -> std::string {
    return chosen.content ? url_forms[rng() % url_forms.size()] : kValueForms[rng() % std::size(kValueForms)];
  };
  std::string secret;
  do secret = "S" + std::to_string(rng() % 900000 + 100000) + "Z";
  while (std::string_view(honest).find(secret.substr(1, secret.size() - 2)) != std::string_view::npos);
  std::string form;
  if (into->is_object()) {
    const bool member = !chosen.content && rng() % 2 == 0;
    form = member ? std::string(kMemberForms[rng() % std::size(kMemberForms)])
                  : std::string(R"("planted":[)") + value_form() + "]";
  } else {
    form = value_form();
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
      {R"([{"key":"X-Api-Key","value":"S7Z"},{"key":"S6Z"}] x)", R"([{"key":"X-Api-Key","value":"[redacted]"},{"key":"S6Z"}] x)"},
      {R"({"value":"S5Z", "Name":"x-api-key"} x)", R"({"value":"[redacted]", "Name":"x-api-key"} x)"},
      // JSON after a prefix, as an event's data or a log line writes it.
      {"data: {\"api_key\":\"S10Z\"}\n\ndata: {\"x\":\"https://u:S11Z@h\"}\n",
       "data: {\"api_key\":\"[redacted]\"}\n\ndata: {\"x\":\"https://[redacted]@h\"}\n"},
      {R"(INFO sent [{"name":"authorization","value":"S12Z"}] to https://u:S13Z@h)",
       R"(INFO sent [{"name":"authorization","value":"[redacted]"}] to https://[redacted]@h)"},
      // Prose is no URL; a URL in prose is.
      {"a; token = t.next() ?key=1 #sig=2", ""},
      {"read /docs?x=1 and https://h/p;sig=abc&x?y=1", "read /docs?x=1 and https://h/p;sig=[redacted]?y=1"},
      {"https://h/redirect?to=https://u:S3Z@x.example/", "https://h/redirect?to=https://[redacted]@x.example/"},
      // Settled where the last rule was not; an empty value stays empty.
      {";sig=&?", ""},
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

// The vocabulary from both sides: a name is a credential's by what it
// says, in any case style; a name that only shares a word keeps its value.
// Headers and parameters also carry the protocols' own names.
TEST(CaptureRedaction, NamesAreCredentialsByWhatTheySay) {
  using capture::relay::Vocabulary;
  struct Case {
    const char* name;
    bool member;
    bool wire;
  };
  const Case cases[] = {
      // Credentials everywhere.
      {"password", true, true},        {"DB_PASSWORD", true, true},      {"PGPASSWORD", true, true},
      {"passwd", true, true},          {"pwd", true, true},              {"passphrase", true, true},
      {"secret", true, true},          {"client_secret", true, true},    {"clientSecret", true, true},
      {"api_key", true, true},         {"apiKey", true, true},           {"X-Api-Key", true, true},
      {"APIKEY", true, true},          {"openaiApiKey", true, true},     {"my_api_key_v2", true, true},
      {"secret_key", true, true},      {"privateKey", true, true},       {"signing_key", true, true},
      {"master_key", true, true},      {"license_key", true, true},      {"client_key", true, true},
      {"ssh_key", true, true},         {"encryption_key", true, true},   {"aws_secret_access_key", true, true},
      {"token", true, true},           {"access_token", true, true},     {"refreshToken", true, true},
      {"id_token", true, true},        {"auth_token", true, true},       {"aws_session_token", true, true},
      {"bearer", true, true},          {"csrftoken", true, true},        {"authorization", true, true},
      {"Proxy-Authorization", true, true}, {"cookie", true, true},       {"Set-Cookie2", true, true},
      {"credentials", true, true},     {"auth", true, true},
      // The protocols' own names: headers, query and path parameters.
      {"key", false, true},            {"sig", false, true},             {"X-Amz-Signature", false, true},
      {"x-functions-key", false, true}, {"Ocp-Apim-Subscription-Key", true, true},
      {"x-vault-token", true, true},  {"private_token", true, true},    {"JSESSIONID", false, true},
      {"session", false, true},
      // Names that only share a word, and keep their value.
      {"session_id", false, true},    {"x-session-id", false, false},   {"session_number", false, false},
      {"issue_key", false, false},     {"public_key", false, false},     {"hash_key", false, false},
      {"range_key", false, false},     {"sort_key", false, false},       {"primary_key", false, false},
      {"object_key", false, false},    {"translation_key", false, false}, {"hot_key", false, false},
      {"idempotency_key", false, false}, {"prompt_cache_key", false, false}, {"monkey", false, false},
      {"keyboard", false, false},      {"keyId", false, false},          {"next_page_token", false, false},
      {"pageToken", false, false},     {"eos_token", false, false},      {"max_tokens", false, false},
      {"token_type", false, false},    {"signature", false, true},       {"secretary", false, false},
      {"password_policy", false, false}, {"secret_name", false, false},  {"key_2", false, false},
      {"passwordHash", false, false},  {"password_min_length", false, false}, {"authorization_url", false, false},
      {"cookie_policy", false, false}, {"oauth", false, false},          {"auth_url", false, false},
      {"pin_password", true, true},    {"app_secret", true, true},       {"set-cookie", true, true},
      {"x-forwarded-authorization", true, true}, {"x-auth-key", false, true}, {"x-custom-token", false, true},
      {"idempotency-key", false, false}, {"x-key-id", false, false},     {"bos_token", false, false},
      // Passwords by their short names, where they say whose.
      {"db_pass", true, true},         {"smtp_pass", true, true},        {"pass", true, true},
      {"PGPASS", true, true},          {"storepass", true, true},        {"passcode", true, true},
      {"passenger", false, false},     {"passage", false, false},        {"compass", false, false},
      {"bypass", false, false},        {"boarding_pass", false, false},  {"first_pass", false, false},
      {"pass_rate", false, false},
      // Tokens, keys and strings the services name so.
      {"jwt", true, true},             {"sas_token", true, true},        {"subscription_key", true, true},
      {"hapikey", true, true},         {"connection_string", true, true}, {"connectionString", true, true},
      {"AZURE_STORAGE_CONNECTION_STRING", true, true}, {"authorization_token", true, true}, {"apiKeyString", true, true},
      {"query_string", false, false},  {"user_agent_string", false, false}, {"jwt_algorithm", false, false},
      // What identity-aware proxies add in front of a gateway.
      {"cf-access-jwt-assertion", true, true},  {"x-goog-iap-jwt-assertion", true, true},
      {"x-pomerium-jwt-assertion", true, true}, {"x-amzn-oidc-data", true, true},
      {"x-amzn-oidc-accesstoken", true, true},  {"x-ms-authorization-auxiliary", true, true},
      {"x-ms-token-aad-id-token", true, true},  {"client_assertion", true, true},
      {"x-amzn-oidc-identity", false, false},   {"x-goog-authenticated-user-email", false, false},
      // A function app's key and an OAuth code travel as "code"; a member
      // named so is a program's, and a postal code is none.
      {"code", false, true},           {"zip_code", false, false},       {"country_code", false, false},
      {"codec", false, false},         {"barcode", false, false},
      // A handshake's nonce.
      {"sec-websocket-key", false, false}, {"Sec-WebSocket-Key", false, false},
      // A proxy's or a backend's own authentication header, and a signed
      // URL's signature under any name; a model's thought signature and a
      // switch named after authentication are none.
      {"Acme-Auth", false, true},      {"x_gateway_auth", false, true},  {"X-ZUMO-AUTH", false, true},
      {"X-Appwrite-Session", false, true}, {"X-Firebase-AppCheck", false, true},
      {"X-Parse-Session-Token", true, true}, {"conversation_signature", false, true},
      {"X-Hub-Signature-256", false, true}, {"thought_signature", false, false},
      {"thoughtSignature", false, false}, {"no_auth", false, false},     {"require_auth", false, false},
      {"oauth", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture::relay::credential_name(c.name, Vocabulary::Member), c.member) << c.name;
    EXPECT_EQ(capture::relay::credential_name(c.name, Vocabulary::Wire), c.wire) << c.name;
  }
}

// What was found cut from honest bodies, each as the client sent it: a
// URL ends where URLs end, user information without a password names a
// user, content is prose on every route, escapes keep their bytes. Where a
// credential stands beside them, it alone goes.
TEST(CaptureRedaction, FoundBodiesKeepWhatIsNoCredential) {
  struct Case {
    std::string body;
    std::string want;  // empty: unchanged
  };
  const Case cases[] = {
      {R"({"metadata":{"session_id":"s-1"},"model":"m"})", ""},
      {R"({"content":"Acme Corp,https://acme.com,sales@acme.com,+1-555-0100","role":"user"})", ""},
      {"Acme Corp,https://acme.com,sales@acme.com,+1-555-0100\nBeta,https://b.example,ops@b.example,+1", ""},
      {R"({"text":"请访问https://example.com，有问题联系admin@example.com。谢谢"})", ""},
      {R"({"text":"下载 https://h.example/f?x=1&sig=abc下载后告诉我结果。另外请检查日志"})",
       R"({"text":"下载 https://h.example/f?x=1&sig=[redacted]下载后告诉我结果。另外请检查日志"})"},
      {R"({"dependencies":{"x":"git+ssh://git@github.com/acme/x.git"}})", ""},
      {"clone ssh://git@github.com/acme/x.git or ftp://anonymous@ftp.example.org/pub", ""},
      {R"({"text":"ftp://anonymous:@ftp.example.org/pub, not https://u:p5@h/ nor https://:p6@h/"})",
       R"({"text":"ftp://anonymous:@ftp.example.org/pub, not https://[redacted]@h/ nor https://[redacted]@h/"})"},
      {R"j({"text":"[reset](https://h/r?token=abc) and (see https://h/x?key=k1)."})j",
       R"j({"text":"[reset](https://h/r?token=[redacted]) and (see https://h/x?key=[redacted])."})j"},
      {R"j({"url":"https://en.wikipedia.org/wiki/Foo_(bar)?key=k1"})j",
       R"j({"url":"https://en.wikipedia.org/wiki/Foo_(bar)?key=[redacted]"})j"},
      {R"({"text":"«https://u:p1@h.example/x»"})", R"({"text":"«https://[redacted]@h.example/x»"})"},
      // Tool inputs and results are prose on every route: only URLs lose
      // credentials there.
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"password":"hunter2",)"
       R"("rows":[["Session","Speaker"]],"headers":[{"name":"X-Api-Key","value":"v"}],"url":"https://u:p2@h/"}}]})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"password":"hunter2",)"
       R"("rows":[["Session","Speaker"]],"headers":[{"name":"X-Api-Key","value":"v"}],"url":"https://[redacted]@h/"}}]})"},
      {R"({"type":"function_call","call_id":"c","arguments":"{\"password\":\"hunter2\",\"u\":\"https://u:p3@h/\"}"})",
       R"({"type":"function_call","call_id":"c","arguments":"{\"password\":\"hunter2\",\"u\":\"https://[redacted]@h/\"}"})"},
      // Escapes beside a redaction stay as written.
      {R"({"text":"caf\u00e9 \/ https://u:p4@h\/x?key=k\u0031 \u00e9\ud83d\ude00"})",
       R"({"text":"caf\u00e9 \/ https://[redacted]@h\/x?key=[redacted] \u00e9\ud83d\ude00"})"},
      {R"({"api_key":"s\u0031","note":"caf\u00e9"})", R"({"api_key":"[redacted]","note":"caf\u00e9"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string once = redacted(c.body);
    EXPECT_EQ(once, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(redacted(once), once);
  }
}

// What a schema, a code template, a table row and a stored prompt hold is
// stored as sent, though it names credentials or looks like user
// information; a credential beside them still goes.
TEST(CaptureRedaction, SchemasTemplatesRowsAndPromptVariablesAreContent) {
  struct Case {
    std::string body;
    std::string want;  // empty: unchanged
  };
  const Case cases[] = {
      // A discriminated union as pydantic writes it: the mapping's tags name
      // ways to authenticate, its targets are the schema's own.
      {R"({"tools":[{"type":"function","function":{"name":"connect","parameters":{"$defs":{"ApiKey":{"properties":)"
       R"({"kind":{"const":"api_key","type":"string"},"api_key":{"type":"string"}},"required":["kind","api_key"],)"
       R"("type":"object"},"Bearer":{"properties":{"kind":{"const":"bearer","type":"string"},"token":{"type":"string"}},)"
       R"("required":["kind","token"],"type":"object"}},"properties":{"auth":{"discriminator":{"mapping":)"
       R"({"api_key":"#/$defs/ApiKey","bearer":"#/$defs/Bearer","basic":"#/$defs/Basic"},"propertyName":"kind"},)"
       R"("oneOf":[{"$ref":"#/$defs/ApiKey"},{"$ref":"#/$defs/Bearer"}]}},"required":["auth"],"type":"object"}}}]})",
       ""},
      // Maps keyed by property names, and lists of them.
      {R"({"tools":[{"name":"login","input_schema":{"type":"object","dependentRequired":{"password":["username"]},)"
       R"("dependencies":{"api_key":["api_secret"],"token":{"required":["scope"]}},)"
       R"("dependentSchemas":{"secret":{"required":["vault"]}},"patternProperties":{"^x-":{"type":"string"}},)"
       R"("propertyOrdering":["password","token"]}}]})",
       ""},
      // Properties named "query" and "headers" are schemas, not a query or
      // headers object.
      {R"({"tools":[{"type":"function","name":"search","parameters":{"type":"object","properties":{)"
       R"("query":{"type":"object","properties":{"key":{"type":"string"},"value":{"type":"string"}},)"
       R"("required":["key","value"]},"kind":{"type":"string","enum":["code","issues","commits"]},)"
       R"("headers":{"type":"object","required":["Authorization","Accept"],"properties":{)"
       R"("Authorization":{"type":"string"},"Accept":{"type":"string"}}}},"required":["query"]}}]})",
       ""},
      {R"({"response_format":{"type":"json_schema","json_schema":{"name":"q","schema":{"type":"object",)"
       R"("properties":{"query":{"type":"string","enum":["code","issues"]}}}}}})",
       ""},
      // Outside a schema, a query and headers object still lose theirs; a
      // property's bare value under a credential's name is no schema.
      {R"({"query":{"key":"S1Z","type":"json"},"headers":{"Authorization":"S2Z","Accept":"*/*"},)"
       R"("properties":{"password":"S3Z"}})",
       R"({"query":{"key":"[redacted]","type":"json"},"headers":{"Authorization":"[redacted]","Accept":"*/*"},)"
       R"("properties":{"password":"[redacted]"}})"},
      {R"({"type":"object","properties":{"password":"S4Z","n":{"type":"integer"}}})",
       R"({"type":"object","properties":{"password":"[redacted]","n":{"type":"integer"}}})"},
      // A stored prompt's variables are what the user wrote.
      {R"({"model":"gpt-5","prompt":{"id":"pmpt_1","version":"2","variables":{"token":"ETH",)"
       R"("secret":"the secret ingredient is love","doc":{"type":"input_text","text":"api_key: none"}}}})",
       ""},
      {R"({"prompt":{"id":"pmpt_1","variables":{"link":"https://u:S5Z@h.example/"}},"api_key":"S6Z"})",
       R"({"prompt":{"id":"pmpt_1","variables":{"link":"https://[redacted]@h.example/"}},"api_key":"[redacted]"})"},
      // Code templates hold a placeholder where a password goes.
      {R"({"messages":[{"role":"user","content":"db = f\"postgresql://{user}:{password}@{host}:{port}/{db}\""}]})",
       ""},
      {R"({"instructions":"postgres://${DB_USER}:${DB_PASS}@${DB_HOST}:5432/app, postgres://%s:%s@%s:%d/%s, )"
       R"(mysql://{}:{}@{}/{}, redis://default:********@cache.example:6379, amqp://guest:xxxx@mq.example, )"
       R"(ftp://me:...@f.example, sqlite://%(user)s:%(pw)s@h, mongodb://u:<password>@m.example"})",
       ""},
      {R"({"url":"postgres://svc:{password}@db.example/app","dsn":"postgres://svc:S7Z@db.example/app"})",
       R"({"url":"postgres://svc:{password}@db.example/app","dsn":"postgres://[redacted]@db.example/app"})"},
      // A row ends a URL at its separator, as a list's comma does.
      {R"({"role":"user","content":"name|url|email\napi|https://api.acme.com:8443|ops@acme.io\n)"
       R"(web\thttps://acme.com:443\tweb@acme.io"})",
       ""},
      {R"({"role":"user","content":"api|https://u:S8Z@api.acme.com:8443|ops@acme.io"})",
       R"({"role":"user","content":"api|https://[redacted]@api.acme.com:8443|ops@acme.io"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(jsonio::parse(c.body));
    const std::string once = redacted(c.body);
    EXPECT_EQ(once, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(redacted(once), once);
  }
}

// What the provider APIs define for a credential, whatever its name says,
// and what was cut that is none, on the chat, messages and Responses
// routes: each row as members of the body and each text as the user's
// content, the messages system text and the Responses instructions. A
// planted "S<n>Z" (and "u:S<n>Z@" in a URL) is what must go; everything
// else stays as sent.
TEST(CaptureRedaction, ProviderCredentialFieldsGoAndNothingElseChanges) {
  const std::string members[] = {
      // Anthropic's MCP connector.
      R"("mcp_servers":[{"type":"url","url":"https://mcp.example/sse","name":"wiki","authorization_token":"S1Z",)"
      R"("tool_configuration":{"enabled":true,"allowed_tools":["search"]}}])",
      // A Responses MCP tool: an OAuth token and headers for its server.
      R"("tools":[{"type":"mcp","server_label":"wiki","server_url":"https://mcp.example/mcp","authorization":"S2Z",)"
      R"("headers":{"X-Tenant-Key":"S3Z","X-Request-Source":"S4Z"},"require_approval":"never"}])",
      // Azure OpenAI's data sources, in each of their ways to authenticate.
      R"("data_sources":[{"type":"azure_search","parameters":{"endpoint":"https://s.search.windows.net",)"
      R"("index_name":"docs","authentication":{"type":"api_key","key":"S5Z"},"embedding_dependency":)"
      R"({"type":"endpoint","endpoint":"https://e.openai.azure.com","authentication":{"type":"access_token",)"
      R"("access_token":"S6Z"}}}},{"type":"elasticsearch","parameters":{"authentication":{"type":"key_and_key_id",)"
      R"("key":"S7Z","key_id":"kid-1"}}},{"type":"azure_cosmos_db","parameters":{"authentication":)"
      R"({"type":"connection_string","connection_string":"S8Z"}}},{"type":"elasticsearch","parameters":)"
      R"({"authentication":{"type":"encoded_api_key","encoded_api_key":"S9Z"}}},{"type":"mongo_db","parameters":)"
      R"({"authentication":{"type":"username_and_password","username":"svc","password":"S10Z"}}},)"
      R"({"type":"azure_search","parameters":{"authentication":{"type":"system_assigned_managed_identity"}}}])",
      // Any object whose type names a way to authenticate, under any name.
      R"("auth":{"type":"bearer","value":"S11Z"},"upstream":{"type":"oauth2","value":"S12Z","scope":"read"},)"
      R"("proxy":{"type":"basic","username":"svc","password":"S13Z"})",
      // Vertex AI's grounding on an external API.
      R"("tools":[{"retrieval":{"externalApi":{"apiSpec":"ELASTIC_SEARCH","endpoint":"https://es.example",)"
      R"("apiAuth":{"apiKeyConfig":{"apiKeySecretVersion":"projects/p/secrets/s/versions/1","apiKeyString":"S14Z"}},)"
      R"("authConfig":{"authType":"OAUTH","oauthConfig":{"accessToken":"S15Z","serviceAccount":"sa@p.iam"}}}}}])",
      // Short and service names of passwords, tokens and keys.
      R"("connection":{"db_pass":"S16Z","smtp_pass":"S17Z","pass":"S18Z","passcode":"S19Z","jwt":"S20Z",)"
      R"("sas_token":"S21Z","subscription_key":"S22Z","hapikey":"S23Z","connection_string":"S24Z","user":"svc"})",
      // Schemas under credentials' names, with constraint keywords only,
      // Google's upper-case types, a list of types, an extension.
      R"("response_format":{"type":"json_schema","json_schema":{"name":"login","schema":{"type":"object",)"
      R"("properties":{"password":{"minLength":8,"maxLength":64,"pattern":"^\\S+$"},"token":{"format":"uuid"},)"
      R"("secret_key":{"default":""},"api_key":{"type":["string","null"],"examples":["sk-example"]},)"
      R"("passcode":{"type":"STRING","nullable":true,"x-order":1,"description":"Six digits."}}}}})",
      // Empty values stay empty.
      R"("stop":["?token=","&key="],"user_config":{"api_key":"","password":""})",
      // Names that only share a word.
      R"("metadata":{"session_id":"s-1","public_key":"ssh-ed25519 AAAA","passenger":"Ada","passage":"2:14",)"
      R"("compass":"NW","bypass":"cache","codec":"opus","zip_code":"94103","country_code":"US","code":"PROMO"})",
  };
  const std::string texts[] = {
      // A port then a separator ends a URL: the field after it is no
      // user information.
      R"(name,url,email\nAcme,https://acme.com:8443,sales@acme.com\nBeta;https://b.example:443;ops@b.example\n)"
      R"(Gamma,http://[::1]:8080,dev@g.example)",
      // Where a password does stand before a port, it alone goes.
      R"(use https://u:S30Z@acme.com:8443,then ping https://admin:S31Z@h.example/x)",
      // A path parameter after a credential's keeps its place.
      R"(see https://shop.example/cart;jsessionid=S32Z;lang=en?x=1)",
      // A function app's key and a token in a query.
      R"(call https://fn.azurewebsites.net/api/hook?code=S33Z&name=x or https://h.example/cb?jwt=S34Z)",
      // Names in content are the writer's.
      R"(the tool sends {\"code\":\"print(1)\",\"pass\":\"second\",\"zip_code\":\"94103\"})",
  };
  auto want = [](const std::string& body) {
    static const std::regex user(R"(u:S[0-9]+Z@|admin:S[0-9]+Z@)");
    static const std::regex secret(R"(S[0-9]+Z)");
    return std::regex_replace(std::regex_replace(body, user, "[redacted]@"), secret, "[redacted]");
  };
  auto routes = [](const std::string& text, const std::string& extra) {
    const std::string quoted = "\"" + text + "\"";
    return std::vector<std::string>{
        R"({"model":"gpt-4o","messages":[{"role":"user","content":)" + quoted + "}]," + extra + "}",
        R"({"model":"claude-sonnet-4-5","max_tokens":64,"system":)" + quoted +
            R"(,"messages":[{"role":"user","content":"hi"}],)" + extra + "}",
        R"({"model":"gpt-5","instructions":)" + quoted + R"(,"input":"hi",)" + extra + "}",
    };
  };
  std::vector<std::string> bodies;
  for (const std::string& m : members) {
    for (std::string& body : routes("hi", m)) bodies.push_back(std::move(body));
  }
  for (const std::string& t : texts) {
    for (std::string& body : routes(t, R"("metadata":{"k":"v"})")) bodies.push_back(std::move(body));
  }
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(jsonio::parse(body));
    const std::string once = redacted(body);
    EXPECT_EQ(once, want(body));
    EXPECT_EQ(redacted(once), once);
  }
}

// A body that no strict reader takes (a name given twice, a lone escape of
// half a surrogate pair, a byte-order mark, JSON lines) gets the readings a
// strict one gets: the same exceptions kept, the same credentials removed.
TEST(CaptureRedaction, ABodyThatIsNoStrictJsonIsReadAsOne) {
  const std::string strict =
      R"({"model":"m","stream":true,"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"Hi",)"
      R"("signature":"EqQBCkYI"}]}],"tools":[{"name":"set","input_schema":{"type":"object","properties":)"
      R"({"password":{"type":"string"}}}}],"logprobs":[{"token":"Hi","logprob":-0.1}],"api_key":"S1Z"})";
  const std::string want =
      R"({"model":"m","stream":true,"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"Hi",)"
      R"("signature":"EqQBCkYI"}]}],"tools":[{"name":"set","input_schema":{"type":"object","properties":)"
      R"({"password":{"type":"string"}}}}],"logprobs":[{"token":"Hi","logprob":-0.1}],"api_key":"[redacted]"})";
  ASSERT_EQ(redacted(strict), want);
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<std::string, std::string> variants[] = {
      {replaced(strict, R"("stream":true)", R"("stream":false,"stream":true)"),
       replaced(want, R"("stream":true)", R"("stream":false,"stream":true)")},
      {replaced(strict, R"("thinking":"Hi")", R"("thinking":"Hi\ud83d")"),
       replaced(want, R"("thinking":"Hi")", R"("thinking":"Hi\ud83d")")},
      {"\xEF\xBB\xBF" + strict, "\xEF\xBB\xBF" + want},
      {strict + "\n" + strict + "\n", want + "\n" + want + "\n"},
      {replaced(strict, R"("model":"m",)", R"("model":"m")"), replaced(want, R"("model":"m",)", R"("model":"m")")},
  };
  for (const auto& [body, expected] : variants) {
    SCOPED_TRACE(body);
    jsonio::ParseOptions strict_options;
    strict_options.reject_duplicate_keys = true;
    EXPECT_FALSE(jsonio::parse(body, strict_options));
    EXPECT_EQ(redacted(body), expected);
  }
}

// Honest bodies that no strict reader takes are stored as sent.
TEST(CaptureRedaction, HonestBodiesThatAreNoStrictJsonAreStoredAsSent) {
  for (const char* honest : kHonestBodies) {
    const std::string body = honest;
    SCOPED_TRACE(body);
    EXPECT_EQ(redacted("\xEF\xBB\xBF" + body), "\xEF\xBB\xBF" + body);
    EXPECT_EQ(redacted(body + "\n" + body), body + "\n" + body);
    const std::string duplicated = "{\"model\":\"x\"," + body.substr(1);
    EXPECT_EQ(redacted(duplicated), duplicated);
    const std::string lone = body.substr(0, body.size() - 1) + ",\"note\":\"\\ud83d\"}";
    EXPECT_EQ(redacted(lone), lone);
  }
}

// Templates write where a value comes from, wherever a credential's value
// stands: an expression inside "${...}", "{...}", "$(...)" or
// "${{ ... }}", and a user's name given with a default, are stored as
// sent. A default written beside a variable is the value itself where the
// variable is unset, with "-" as with ":-": it goes.
TEST(CaptureRedaction, TemplatesAreKeptWhereverTheyStandAndDefaultsGo) {
  using capture::relay::placeholder;
  struct Judged {
    const char* value;
    bool placeholder;
  };
  const Judged judged[] = {
      {"${encodeURIComponent(password)}", true}, {"{quote_plus(password)}", true}, {"$(DB_PASSWORD)", true},
      {"${{ secrets.DEPLOY_TOKEN }}", true},     {"${PGPASSWORD}", true},          {"{{ pw | urlencode }}", true},
      {"${cfg['db'].password}", true},           {"${DB_PASS:-}", true},           {"${DB_PASS:-$FALLBACK}", true},
      {"${DB_PASS:?set it}", true},              {"$${POSTGRES_PASSWORD}", true},  {"{password!r}", true},
      {"${DB_PASS-hunter2}", false},             {"${DB_PASS:-hunter2}", false},   {"${DB_PASS:=hunter2}", false},
      {"${DB_PASS+hunter2}", false},             {"$$${DB_PASS-hunter2}", false},  {"${a}x${b}", false},
      {"{k}x", false},                           {"$(f(x)", false},                {"${'}", false},
      {"{\"a\":1}", false},                      {"$ecret9", false},               {"${PGUSER:-app}", false},
      {"{P@ssw0rd#1}", false},                   {"{Tr0ub4dor&3}", false},         {"{{ $json.token }}", true},
  };
  for (const Judged& j : judged) EXPECT_EQ(placeholder(j.value), j.placeholder) << j.value;

  // Each honest line as the user's prose, as instructions, and as a value
  // of the exchange; a template under a credential's name and as a header.
  const std::string honest[] = {
      "mongodb+srv://${user}:${encodeURIComponent(password)}@cluster0.x.mongodb.net/",
      R"(f\"postgresql+psycopg://{user}:{quote_plus(password)}@{host}:5432/{db}\")",
      "postgres://app:$(DB_PASSWORD)@db:5432/app",
      "postgres://${PGUSER:-app}:${PGPASSWORD}@localhost/app",
      "run: curl -X POST https://deploy.example.com/hook?token=${{ secrets.DEPLOY_TOKEN }}",
      "https://deploy.example.com/hook?token={{ deploy_token }}&ref=main",
  };
  for (const std::string& line : honest) {
    for (const std::string& body :
         {R"({"messages":[{"role":"user","content":")" + line + R"("}]})", R"({"instructions":")" + line + R"("})",
          R"({"dsn":")" + line + R"(","metadata":{"url":")" + line + R"("}})"}) {
      SCOPED_TRACE(body);
      ASSERT_TRUE(jsonio::parse(body));
      EXPECT_EQ(redacted(body), body);
    }
  }
  const std::string templated =
      R"j({"password":"${encodeURIComponent(password)}","api_key":"$(API_KEY)","token":"${{ secrets.TOKEN }}",)j"
      R"j("headers":{"Authorization":"{auth_header()}","X-Api-Key":"${cfg.key}"}})j";
  EXPECT_EQ(redacted(templated), templated);

  // The default in every place a credential's value stands.
  const std::pair<std::string, std::string> secrets[] = {
      {R"({"db_password":"${DB_PASS-hunter2}","api_key":"${API_KEY:=S1Z}"})",
       R"({"db_password":"[redacted]","api_key":"[redacted]"})"},
      {R"({"headers":{"X-Api-Key":"${DB_PASS-hunter2}"}})", R"({"headers":{"X-Api-Key":"[redacted]"}})"},
      {R"({"dsn":"postgres://app:${DB_PASS-hunter2}@db/app"})", R"({"dsn":"postgres://[redacted]@db/app"})"},
      {R"({"dsn":"postgres://${DB_USER}:${DB_PASS:-hunter2}@db/app"})", R"({"dsn":"postgres://[redacted]@db/app"})"},
      {R"({"url":"https://h.example/v1?api_key=${DB_PASS-hunter2}&x=1"})",
       R"({"url":"https://h.example/v1?api_key=[redacted]&x=1"})"},
      // A stray bracket hides no password behind it.
      {R"({"dsn":"postgres://{app:S2Z@db/app"})", R"({"dsn":"postgres://[redacted]@db/app"})"},
  };
  for (const auto& [body, want] : secrets) {
    SCOPED_TRACE(body);
    EXPECT_EQ(redacted(body), want);
    EXPECT_EQ(redacted(want), want);
  }
  EXPECT_EQ(capture::relay::redact_header("X-Api-Key", "${DB_PASS-hunter2}"), "[redacted]");
  EXPECT_EQ(capture::relay::redact_header("X-Api-Key", "${DB_PASS}"), std::nullopt);
}

// A URL's password goes whatever follows its port (a JDBC URL's property
// list), a token standing as a URL's user name goes, and a row's next
// field after a port is still no user information.
TEST(CaptureRedaction, UrlPasswordsGoWhateverFollowsThePortAndTokensAsUserNamesGo) {
  const std::string jdbc =
      "jdbc:sqlserver://localhost:1433;databaseName=AdventureWorks;user=MyUserName;password=S1Zpw;encrypt=false;";
  const std::string jdbc_kept =
      "jdbc:sqlserver://localhost:1433;databaseName=AdventureWorks;user=MyUserName;password=[redacted];encrypt=false;";
  const std::string token = "https://ghp_S2Zabcdefghijklmnopqrstuvwxyz0123456@github.com/acme/app.git";
  const std::string gitlab = "https://glpat-S3Zabcdefghij1234@gitlab.com/acme/app.git";
  const std::string opaque = "https://0a1b2c3d4e5f60718293a4b5c6d7e8f901234567@github.com/acme/app.git";
  const std::pair<std::string, std::string> lines[] = {
      {jdbc, jdbc_kept},
      {"jdbc:sqlserver://db.internal:1433;password=S1Zpw", "jdbc:sqlserver://db.internal:1433;password=[redacted]"},
      {token, "https://[redacted]@github.com/acme/app.git"},
      {gitlab, "https://[redacted]@gitlab.com/acme/app.git"},
      {opaque, "https://[redacted]@github.com/acme/app.git"},
      // What names a user, and a row's next field, stay.
      {"https://git@github.com/acme/app.git, ssh://git@github.com/acme/x.git, https://alice@bitbucket.org/a/b.git", ""},
      {"https://x-access-token@github.com/a/b.git https://oauth2@gitlab.com/a/b.git", ""},
      {"api;https://api.acme.com:8443;ops@acme.io", ""},
      // A list of endpoints whose last field is a property holding an "@":
      // the property's value, not the URL's user information.
      {"https://a.acme.com:8443;https://b.acme.com:8443;owner=ops@acme.io", ""},
      {"https://b.acme.com:8443;owner=ops@acme.io", ""},
      // A password in a property of such a list still goes.
      {"https://b.acme.com:8443;password=S5Zpw@acme.io", "https://b.acme.com:8443;password=[redacted]"},
  };
  for (const auto& [line, want] : lines) {
    const std::string kept = want.empty() ? line : want;
    for (const auto& [body, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"messages":[{"role":"user","content":"use )" + line + R"( now"}]})",
              R"({"messages":[{"role":"user","content":"use )" + kept + R"( now"}]})"},
             {R"({"connection_url":")" + line + R"("})", R"({"connection_url":")" + kept + R"("})"},
             {R"({"headers":{"X-Target":")" + line + R"("}})", R"({"headers":{"X-Target":")" + kept + R"("}})"},
         }) {
      SCOPED_TRACE(body);
      EXPECT_EQ(redacted(body), expected);
      EXPECT_EQ(redacted(expected), expected);
    }
    EXPECT_EQ(capture::relay::redact_text(line, false).value_or(line), kept);
  }
}

// Members named after the service whose key or token they hold are
// credentials' names, as headers and parameters of those names are; a
// "params" object is a query only beside the URL it goes with; a
// multipart form's credential fields go as a URL-encoded form's do.
TEST(CaptureRedaction, ServiceNamedMembersAndFormFieldsGoAndParamsAreReadWhereTheyAreAQuery) {
  using capture::relay::Vocabulary;
  for (const char* name : {"github_token", "hf_token", "gitlab_token", "vault_token", "openai_key", "anthropic_key",
                           "gemini_key", "stripe_key", "raw_key", "virtual_key", "pat", "gh_pat", "GH_TOKEN",
                           "OPENAI_KEY", "githubToken", "HF_TOKEN"}) {
    EXPECT_TRUE(capture::relay::credential_name(name, Vocabulary::Member)) << name;
    EXPECT_TRUE(capture::relay::credential_name(name, Vocabulary::Wire)) << name;
  }
  for (const char* name : {"raw_token", "compat", "patch", "path", "spat", "cache_key", "sort_key", "raw_text",
                           "openai_model", "github_url"}) {
    EXPECT_FALSE(capture::relay::credential_name(name, Vocabulary::Member)) << name;
  }

  struct Case {
    std::string body;
    std::string want;  // empty: unchanged
  };
  const Case cases[] = {
      {R"({"metadata":{"github_token":"S1Z","hf_token":"S2Z","openai_key":"S3Z","gh_pat":"S4Z","raw_key":"S5Z",)"
       R"("virtual_key":"S6Z","pat":"S7Z","cache_key":"c-1"}})",
       R"({"metadata":{"github_token":"[redacted]","hf_token":"[redacted]","openai_key":"[redacted]",)"
       R"("gh_pat":"[redacted]","raw_key":"[redacted]","virtual_key":"[redacted]","pat":"[redacted]",)"
       R"("cache_key":"c-1"}})"},
      // "params" as a map of the writer's own, and as a JSON-RPC call's.
      {R"({"metadata":{"params":{"key":"checkout.button.label","locale":"de"}}})", ""},
      {R"({"params":{"code":"DE","session":"keynote-2"}})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"translate","arguments":{"key":"home.title"}}})", ""},
      // ... and where it is a query: beside its URL, or a query's text.
      {R"({"method":"GET","url":"https://h.example/v1","params":{"key":"S8Z","alt":"sse"}})",
       R"({"method":"GET","url":"https://h.example/v1","params":{"key":"[redacted]","alt":"sse"}})"},
      {R"({"hosts":[{"params":"alt=sse&key=S9Z"}]})", R"({"hosts":[{"params":"alt=sse&key=[redacted]"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string once = redacted(c.body);
    EXPECT_EQ(once, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(redacted(once), once);
  }

  auto part = [](std::string_view head, std::string_view content) {
    return "--b0und4ry\r\n" + std::string(head) + "\r\n\r\n" + std::string(content) + "\r\n";
  };
  auto field = [&](std::string_view name, std::string_view content) {
    return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"", content);
  };
  const std::string audio = "RIFF\x24\x01\x02\x03WAVEfmt token=S0Z";
  const std::string form = field("model", "scribe_v1") + field("api_key", "S10Z") + field("token", "S11Z") +
                           field("xi-api-key", "S12Z") + field("prompt", "key=value; the token is ETH") +
                           field("key_id", "kid-1") + field("api_key", "${ELEVEN_KEY}") +
                           part("Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                                "Content-Type: audio/wav",
                                audio) +
                           "--b0und4ry--\r\n";
  std::string want = form;
  for (const char* secret : {"S10Z", "S11Z", "S12Z"}) want.replace(want.find(secret), 4, "[redacted]");
  EXPECT_EQ(redacted(form), want);
  EXPECT_EQ(redacted(want), want);
  // A form cut inside a field still loses what the field held.
  const std::string cut = field("model", "m") + field("xi-api-key", "S13Zabc");
  const std::string cut_short = cut.substr(0, cut.size() - 4);
  EXPECT_EQ(redacted(cut_short).find("S13Z"), std::string::npos) << redacted(cut_short);
  EXPECT_EQ(jsonio::compact_json(stored(form)).find("S1"), std::string::npos);
  // A long head before a field does not stop the reading short of it.
  const std::string long_head =
      part("Content-Disposition: form-data; name=\"note\"\r\nX-Pad: " + std::string(40'000, 'p'), "n") +
      field("api_key", "S14Z") + "--b0und4ry--\r\n";
  EXPECT_EQ(redacted(long_head).find("S14Z"), std::string::npos);
}

}  // namespace

namespace {

// The reading is linear, whatever the shape: the largest body a relay
// keeps (4 MiB), built of each shape that makes one reader repeat work or
// hold memory (a nesting as deep as the body, a million elements, an object
// of a million members that ask what their object is, URLs and brackets
// and parameters without end), costs within a small factor of the time and
// memory the same size of honest prose costs.
TEST(CaptureRedaction, CraftedBodiesCostWhatProseCosts) {
  constexpr std::size_t kBody = 4u << 20;
  auto repeated = [&](std::string_view head, std::string_view unit, std::string_view tail) {
    std::string out(head);
    while (out.size() + unit.size() + tail.size() <= kBody) out += unit;
    return out + std::string(tail);
  };
  auto cost = [](const std::string& body) {
    return testing_support::child_peak([&] {
      std::string copy = body;
      redact_body(copy);
    });
  };
  const std::string crafted[] = {
      repeated("", "[", ""),
      repeated("", R"({"a":)", ""),
      repeated("[", "0,", "0]"),
      repeated(R"({"type":"function_call",)", R"("input":{},)", "}"),
      repeated(R"({"logprob":1,)", R"("token":1,)", "}"),
      repeated(R"({"t":")", "http://", R"("})"),
      repeated(R"({"t":")", "(", R"j(https://u:p@h/x)"})j"),
      repeated(R"({"t":"https://h/p?)", "key=&", R"("})"),
      repeated(R"({"t":"https://h/p)", ";key=", R"("})"),
      repeated(R"({"query":")", "key=1;", R"("})"),
      repeated("", "a=https://u:p@h&", ""),
      repeated(R"([{"name":"api_key","value":)", R"("\u00e9\/",)", "]"),
      // Objects that ask whether they hold a credential or are a schema,
      // and URLs that ask where their port ends them.
      repeated("[", R"({"type":"api_key","key":"k","value":1},)", "0]"),
      repeated(R"({"password":{)", R"("minLength":1,"x-a":2,)", R"("type":"string"}})"),
      repeated(R"({"t":")", "https://a.b:1,u:p@", R"("})"),
      repeated(R"({"t":")", "https://u:p@a.b:1|", R"("})"),
      // Schemas whose maps and lists of names are read as their own, and a
      // schema of many keywords.
      repeated(R"({"type":"object","properties":{)", R"("p":{"type":"string","enum":["api_key"]},)", R"("z":0}})"),
      repeated(R"({"type":"object","dependentRequired":{)", R"("password":["key","value"],)", R"("z":[]}})"),
      repeated(R"({"type":"object",)", R"("title":"t",)", R"("z":0})"),
      // Headers written as an object, each read by the protocols' names.
      repeated(R"({"headers":{)", R"("x-functions-key":"v","x-session-id":"s",)", R"("z":0}})"),
      // ... JSON text in each, read as a body, and subprotocols.
      repeated(R"({"headers":{)", R"("x-c":"{\"api_key\":1}","Sec-WebSocket-Protocol":"token, k, a.b",)", R"("z":0}})"),
      // Template fields that never close in a URL, brackets before a
      // password, a template nested as deep as the body.
      repeated(R"({"t":"https://h/p?token=)", "${{ a ", R"("})"),
      repeated(R"({"t":"https://h/p?token=)", "{{", R"("})"),
      repeated(R"({"t":"https://)", "{(", R"(:p@h/"})"),
      repeated(R"({"api_key":"${)", "(", R"(}"})"),
      // A multipart form of credential fields without end.
      repeated("--b\r\n", "Content-Disposition: form-data; name=\"token\"\r\n\r\nv\r\n--b\r\n", "--\r\n"),
  };
  // Measured beside the crafted bodies, which every measure's process
  // holds. Processor time on a busy machine swings with what shares the caches:
  // each side is the least of three runs, the crafted side run again only
  // while it looks over.
  const std::string honest = repeated(R"({"text":")", "see the docs at https://h.example/p?q=1 for more. ", R"("})");
  testing_support::MemoryPeak prose = cost(honest);
  for (int run = 0; run < 2; ++run) {
    const testing_support::MemoryPeak again = cost(honest);
    prose.cpu_ms = std::min(prose.cpu_ms, again.cpu_ms);
    prose.resident_kb = std::min(prose.resident_kb, again.resident_kb);
  }
  for (const std::string& body : crafted) {
    SCOPED_TRACE(body.substr(0, 40));
    testing_support::MemoryPeak peak = cost(body);
    if (testing_support::kInstrumented) continue;
    for (int run = 0; run < 2 && peak.cpu_ms >= 25 * prose.cpu_ms + 100; ++run) {
      peak.cpu_ms = std::min(peak.cpu_ms, cost(body).cpu_ms);
    }
    EXPECT_LT(peak.cpu_ms, 25 * prose.cpu_ms + 100);
    // A few dozen bytes of shape per element, beside the copies of the text.
    EXPECT_LT(peak.resident_kb, prose.resident_kb + 40 * static_cast<long>(kBody >> 10));
  }
}

}  // namespace
