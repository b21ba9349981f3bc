// A relayed exchange as a host hands it over: the metadata text and the
// body, any bytes. Reading never fails on them, and redaction holds from
// both sides: one pass is final (redacting what was redacted changes
// nothing), an honest body built from the input (prose with ";", "?", "#",
// "=", tools named by credential words, thinking blocks, logprob items,
// schema properties named "key" or "token" with a type or with constraint
// keywords only, empty values, a URL's port before a list's next field,
// headers named like no credential, an empty password, names that only
// share a word with a credential's, tool inputs, URLs without a password
// in prose of any script) is stored as sent, strict or not (a byte-order mark, a name
// given twice, a lone surrogate escape, JSON lines), and a credential
// planted in any form, in JSON, in cut JSON, in a form or in text around
// the input, is never stored (what a relay stores: its transport, the body
// under a wire request), nor a key planted in every form a header carries
// one (header_forms) through the host's header pairs or the relay's texts.
// A tool's input reads alike as an object (a messages tool_use) and as a
// string (chat arguments). A stored answer's frames, the input's text
// streamed in pieces with a value the request held spelled across them,
// lose that value wherever it is spelled, stay JSON, and a second pass
// changes nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "capture/relay/relay.h"
#include "capture/relay/secrets.h"
#include "jsonio/reader.h"
#include "fuzz_input.h"
#include "jsonio/compact_json.h"

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 15]);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  jsonio::append_json_string(out, text);
  return out;
}

std::string redacted(std::string body) {
  capture::relay::redact_body(body);
  return body;
}

// The transport a relay stores for `body` (under a wire request, where a
// body is stored) and `metadata`'s text (its headers), as read from the host.
std::string stored(std::string body, std::string_view metadata = R"({"wire_request":{"url":"https://h/v1"},)"
                                                                  R"("headers":[],"timing":{},"relay_completed":true,)"
                                                                  R"("client_disconnected":false})") {
  auto read = capture::relay::read_metadata(metadata);
  fuzz::require(read.has_value(), "the metadata was not read");
  capture::relay::Relay relay{std::move(*read), std::move(body)};
  return boost::json::serialize(std::move(relay).decode());
}

// What a relay stores of `body`, the transport and the text a batch
// destination keeps apart.
void never_stored(const std::string& body, const std::string& secret) {
  fuzz::require(stored(body).find(secret) == std::string::npos, "a planted credential was stored");
  fuzz::require(redacted(body).find(secret) == std::string::npos, "a planted credential was kept apart");
}

// Prose from the input that cannot hold a credential: no URL (no ":"), no
// "@", no quote or backslash to leave the string, but every other
// punctuation prose and code use, and a blank (a text with none may be a
// path or a query).
std::string prose(std::string_view input) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789;?#=&%/.,()[]{}+-*!\n\t";
  std::string out = "x ";
  for (char c : input) out.push_back(kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()]);
  return out;
}

// A URL's path from the input, with no password and no parameter to read:
// letters of several scripts, of 1 to 4 bytes, an emoji (which ends a URL
// in prose), "@" without ":", brackets that close within.
std::string url_path(std::string_view input) {
  static constexpr std::string_view kPieces[] = {"a", "Z", "0", "/", ".", "_", "-", "~", "@", ",", "(x)",
                                                 "é", "中", "ф", "𝔸", "😀", "%41", "+", "!"};
  std::string out;
  for (char c : input) out += kPieces[static_cast<unsigned char>(c) % std::size(kPieces)];
  return out;
}

constexpr std::string_view kToolNames[] = {"get_session", "reset_password", "refresh_token", "verify_signature",
                                           "set_password", "rotate_api_key"};
constexpr std::string_view kPropertyNames[] = {"key", "token", "password", "api_key", "secret", "cookie"};

// An honest request built from the input: every string is prose, every
// name a shape the clients send.
std::string honest_body(std::string_view input) {
  const std::size_t n = input.size();
  const auto pick = [&](std::size_t i) { return n == 0 ? 0u : static_cast<unsigned char>(input[i % n]); };
  const std::string text = quoted(prose(input));
  const std::string half = quoted(prose(input.substr(0, n / 2)));
  const std::string_view tool = kToolNames[pick(0) % std::size(kToolNames)];
  const std::string_view property = kPropertyNames[pick(1) % std::size(kPropertyNames)];
  // A property's schema with a type, or with constraint keywords only.
  const std::string property_schema = pick(3) % 2 == 0
                                          ? R"({"type":"string","description":)" + text + "}"
                                          : R"({"minLength":)" + std::to_string(pick(4)) + R"(,"format":)" + half +
                                                R"(,"default":"","examples":[)" + text + "]}";
  std::string body = R"({"model":"m","max_tokens":)" + std::to_string(pick(2)) + R"(,"messages":[)";
  body += R"({"role":"user","content":)" + text + "},";
  body += R"({"role":"assistant","content":[{"type":"thinking","thinking":)" + half + R"(,"signature":)" + text +
          R"(},{"type":"tool_use","id":"toolu_1","name":")" + std::string(tool) + R"(","input":{"q":)" + half + "}}]}";
  body += R"(],"tools":[{"name":")" + std::string(tool) + R"(","description":)" + half +
          R"(,"input_schema":{"type":"object","properties":{")" + std::string(property) + R"(":)" +
          property_schema + R"(}}}],"stop":["?token=","&key="],)";
  body += R"("logprobs":[{"token":)" + half + R"(,"logprob":-0.5,"top_logprobs":[{"token":)" + text +
          R"(,"logprob":-1}]}],)";
  // Names that only share a word, in metadata and in content, and URLs
  // in prose ending where URLs end.
  const std::string link = "https://h.example/" + url_path(input.substr(0, 48));
  body += R"("metadata":{"session_id":)" + half + R"(,"issue_key":)" + half + "},";
  body += R"("headers":{"x-session-id":)" + half + R"(,"sec-websocket-key":)" + text + "},";
  body += R"("tail":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"key":)" + half +
          R"(,"token":)" + half + R"(,"Key":{"pk":{"S":)" + half + R"(}},"rows":[["Session",)" + half + "]]}}]},";
  body += R"({"role":"user","content":)" +
          quoted("see " + link + "，联系 admin@example.com。 [docs](" + link + ") ssh://git@github.com/a/b.git\n" +
                 "ftp://anonymous:@ftp.example.org/pub\n" +
                 "Acme,https://acme.com:8443,sales@acme.com;https://b.example:443;ops@b.example") +
          "}]}";
  return body;
}

// The honest body as a client's reader may send it without being strict
// JSON.
std::string loosened(const std::string& body, unsigned char how) {
  switch (how % 4) {
    case 0: return "\xEF\xBB\xBF" + body;
    case 1: return R"({"model":"x",)" + body.substr(1);
    case 2: return body.substr(0, body.size() - 1) + R"(,"note":"\ud83d"})";
    default: return body + "\n" + body + "\n";
  }
}

// The subprotocols an honest client offers: none holds a key.
constexpr std::string_view kHonestSubprotocols =
    "realtime, openai-beta.realtime-v1, graphql-transport-ws, graphql-ws, wamp.2.json, mqtt, v12.stomp";

// Every form a header carries a credential in, the key planted in each: a
// credential header's name (a vendor's "-Auth", the mobile backends' and
// the identity proxies' own names among them) in any case, a WebSocket
// handshake's subprotocols in every documented form (a key after a
// credential's name, whichever dotted label names it, "k8s.io"'s
// "base64url.bearer.authorization.k8s.io.<token>" among them; a key of
// digits alone, which reads like a name's version; the entry after a
// credential's name given alone, blanks or none between), a configuration
// sent as JSON, and signed URLs (a signature parameter, a key parameter, a
// password) in a value or a link. `digits` is a key of digits alone.
std::vector<std::pair<std::string, std::string>> header_forms(std::string_view input, const std::string& key,
                                                              const std::string& digits) {
  std::string vendor = "v";
  for (char c : input.substr(0, 12)) vendor.push_back(static_cast<char>('a' + static_cast<unsigned char>(c) % 26));
  const std::string note = quoted(prose(input.substr(0, 32)));
  // Labels before the credential's name in a dotted subprotocol.
  std::string labels;
  for (char c : input.substr(0, 3)) labels += std::string(1, static_cast<char>('a' + static_cast<unsigned char>(c) % 26)) + ".";
  return {
      {"Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key." + key + ", openai-beta.realtime-v1"},
      {"Sec-WebSocket-Protocol", "base64url.bearer.authorization.k8s.io." + key + ", base64.channel.k8s.io"},
      {"sec-websocket-protocol", "graphql-ws, " + labels + "api-key." + key + ", wamp.2.json"},
      {"Sec-WebSocket-Protocol", "openai-insecure-api-key." + digits + ",realtime"},
      {"sec-websocket-protocol", "token, " + key},
      {"Sec-WebSocket-Protocol", "realtime,Authorization," + key + ",v1"},
      {"Sec-WebSocket-Protocol", "access_token,\t" + digits},
      {"X-ZUMO-AUTH", key},
      {"x-appwrite-session", key},
      {"X-Firebase-AppCheck", key},
      {"Cf-Access-Jwt-Assertion", key},
      {"x-amzn-oidc-data", key},
      {"Ocp-Apim-Subscription-Key", key},
      {"x-functions-key", digits},
      {"X-" + vendor + "-Auth", key},
      {"x-" + vendor + "-auth", "Bearer " + key},
      {"Authorization", "Bearer " + key},
      {"PROXY-AUTHORIZATION", "Basic " + key},
      {"X-Api-Key", key},
      {"Cookie", "theme=dark; session=" + key},
      {"X-Gateway-Config", R"({"provider":"p","api_key":")" + key + R"(","note":)" + note +
                               R"(,"retry":{"attempts":2},"headers":{"Authorization":"Bearer )" + key + R"("}})"},
      {"X-Callback-Url", "https://h.example/o.png?X-Amz-Expires=60&X-Amz-Signature=" + key + "&X-Amz-Date=1"},
      {"Referer", "https://h.example/p?sig=" + key + "&q=1"},
      {"Location", "https://u:" + key + "@h.example/x"},
      {"Link", "<https://h.example/f?key=" + key + ">; rel=\"next\""},
  };
}

// The header forms through the header path (the host's header pairs,
// read with the metadata) and through the relay's texts, each form in one
// of them as the input chooses (a wire request's headers, a body's headers
// as an object, as name/value elements, or as an MCP tool's [name, value]
// pairs): no planted key is stored or kept apart.
void header_forms_never_stored(std::string_view input, const std::string& key) {
  // The key's letters as digits: a key of digits alone, as long.
  std::string digits = key;
  for (char& c : digits) {
    if (c >= 'a') c = static_cast<char>('0' + (c - 'a'));
  }
  const auto forms = header_forms(input, key, digits);
  std::string pairs;
  std::string places[4];
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto& [name, value] = forms[i];
    const std::string pair = "[" + quoted(name) + "," + quoted(value) + "]";
    pairs += (pairs.empty() ? "" : ",") + pair;
    const unsigned place = static_cast<unsigned char>(input[i % input.size()]) % 4;
    std::string& to = places[place];
    to += to.empty() ? "" : ",";
    if (place == 2) {
      to += R"({"name":)" + quoted(name) + R"(,"value":)" + quoted(value) + "}";
    } else if (place == 3) {
      to += pair;
    } else {
      to += quoted(name) + ":" + quoted(value);
    }
  }
  const std::string metadata = R"({"wire_request":{"url":"https://h/v1","headers":{)" + places[0] +
                               R"(}},"headers":[)" + pairs +
                               R"(],"timing":{},"relay_completed":true,"client_disconnected":false})";
  for (const auto& [name, value] : forms) {
    const std::string kept = capture::relay::redact_header(name, value).value_or(value);
    fuzz::require(kept.find(key) == std::string::npos && kept.find(digits) == std::string::npos,
                  "a header's planted key was kept");
  }
  fuzz::require(!capture::relay::redact_header("Sec-WebSocket-Protocol", kHonestSubprotocols),
                "an honest subprotocol was changed");
  const std::string body = R"({"model":"m","headers":{)" + places[1] + R"(},"extra_headers":[)" + places[2] +
                           R"(],"tools":[{"type":"mcp","server_url":"https://m.example","headers":[)" + places[3] +
                           "]}]}";
  const std::string transport = stored(body, metadata);
  const std::string apart = redacted(body);
  fuzz::require(transport.find(key) == std::string::npos && transport.find(digits) == std::string::npos,
                "a header's planted key was stored");
  fuzz::require(apart.find(key) == std::string::npos && apart.find(digits) == std::string::npos,
                "a header's planted key was kept apart");
}

// The input's text and a value streamed as chat deltas of 1 to 8 bytes.
void answer_frames(std::string_view input, const std::string& value) {
  capture::relay::Secrets values;
  values.add(value);
  const std::string text = std::string(input) + value + std::string(input.substr(0, 16)) + value;
  std::vector<std::string> frames;
  const std::size_t widest = input.empty() ? 1 : static_cast<unsigned char>(input[0]) % 8 + 1;
  for (std::size_t at = 0, n = 0; at < text.size(); ++n) {
    const std::size_t length = std::min(text.size() - at, n % widest + 1);
    frames.push_back(R"({"choices":[{"index":0,"delta":{"content":)" + quoted(text.substr(at, length)) + "}}]}");
    at += length;
  }
  std::vector<bool> json(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) json[i] = jsonio::parse(frames[i]).has_value();
  values.scrub_all(frames);
  std::string joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto parsed = jsonio::parse(frames[i]);
    fuzz::require(parsed.has_value() || !json[i], "a cut frame is no JSON");
    if (parsed) joined += std::string(parsed->at("choices").at(0).at("delta").at("content").as_string());
  }
  if (std::all_of(json.begin(), json.end(), [](bool b) { return b; })) {
    fuzz::require(joined.find(value) == std::string::npos, "a value spelled across frames was stored");
  }
  const std::vector<std::string> once = frames;
  values.scrub_all(frames);
  fuzz::require(frames == once, "cutting a cut answer changed it");
}

constexpr std::string_view kCredentialMembers[] = {"api_key",       "apiKey",        "signing_key",
                                                   "passphrase",    "client_secret", "refreshToken",
                                                   "authorization", "Cookie",        "authorization_token",
                                                   "connection_string", "db_pass",   "jwt"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);

  const std::string once = redacted(std::string(input));
  fuzz::require(redacted(once) == once, "redacting a redacted body changed it");

  if (auto metadata = capture::relay::read_metadata(input)) {
    capture::relay::Relay relay{std::move(*metadata), std::string(input)};
    (void)boost::json::serialize(std::move(relay).decode());
  }

  const std::string honest = honest_body(input);
  fuzz::require(redacted(honest) == honest, "an honest body was changed");
  const std::string loose = loosened(honest, size == 0 ? 0 : data[0]);
  fuzz::require(redacted(loose) == loose, "an honest body that is no strict JSON was changed");

  const std::string secret = hex(input.substr(0, 64));
  if (secret.size() >= 12) {
    const std::string_view member = kCredentialMembers[static_cast<unsigned char>(input[0]) % std::size(kCredentialMembers)];
    const std::string around = quoted(input);
    const std::string json = "{\"x\":{\"" + std::string(member) + "\":\"" + secret + "\"},\"t\":" + around +
                             ",\"h\":[{\"Name\":\"X-Api-Key\",\"Value\":\"" + secret + "\"}]" +
                             ",\"y\":\"https://h/cb?key=" + secret + "\",\"z\":\"see https://u:" + secret +
                             "@h.example/x now\",\"auth\":{\"type\":\"bearer\",\"value\":\"" + secret +
                             "\"},\"tools\":[{\"type\":\"mcp\",\"headers\":{\"X-Tenant\":\"" + secret +
                             "\"}}],\"headers\":{\"x-functions-key\":\"" + secret + "\"},\"tail\":";
    const std::string whole = json + around + "}";
    never_stored(whole, secret);
    header_forms_never_stored(input, secret.substr(0, 24));
    answer_frames(input, secret.substr(0, 20));
    // Cut anywhere past the planted forms, and with text after it.
    never_stored(whole.substr(0, json.size() + static_cast<unsigned char>(input[1]) % (whole.size() - json.size())),
                 secret);
    never_stored(whole + std::string(input), secret);
    // A form and a text around the input.
    std::string field(input);
    for (char& c : field) {
      if (static_cast<unsigned char>(c) <= 0x20) c = '_';
    }
    never_stored("x=1&" + field + "&api_key=" + secret + "&cb=https://u:" + secret + "@h.example/p", secret);
    never_stored(std::string(input) + " see https://u:" + secret + "@h.example/x now " + std::string(input), secret);
    // Not strict JSON, with the same forms.
    never_stored(loosened(whole, static_cast<unsigned char>(input[2])), secret);

    // A tool's input as an object and as a string: its names are content
    // on both routes (a password the model typed stays), its URLs lose
    // their credentials on both.
    const std::string typed = "pw-" + std::to_string(size);
    const std::string tool_input = "{\"password\":\"" + typed + "\",\"note\":" + around + ",\"url\":\"https://u:" +
                                   secret + "@h/x\"}";
    const std::string as_object = R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":)" +
                                  tool_input + "}]}";
    const std::string as_string = R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":)"
                                  R"({"name":"n","arguments":)" + quoted(tool_input) + "}}]}";
    for (const std::string& kept : {redacted(as_object), redacted(as_string)}) {
      fuzz::require(kept.find(secret) == std::string::npos, "a URL's password in a tool's input was stored");
      fuzz::require(kept.find(typed) != std::string::npos, "a tool input's member was redacted by its name");
    }
  }
  return 0;
}
