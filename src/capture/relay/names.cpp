#include "capture/relay/names.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

#include "capture/relay/redact.h"
#include "text/ascii.h"
#include "text/form.h"

namespace capture::relay {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_case(char c) { return c >= 'a' && c <= 'z'; }

// The words of a name as people write them, lowered: split at every ASCII
// byte that is no letter or digit and where the case turns ("openaiApiKey",
// "XApiKey", "API_KEY"), so that one name is one name whatever its case
// style: clients, servers and proxies accept many spellings of the same one.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto close = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80 && !ascii_alnum(c)) {
      close();
      continue;
    }
    if (ascii_upper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && ascii_lower_case(name[i + 1]);
      if (ascii_lower_case(prev) || ascii_digit(prev) || (ascii_upper(prev) && next_lower)) close();
    }
    word.push_back(text::ascii_lower(c));
  }
  close();
  return words;
}

// A trailing "v2" or "2" numbers a name, it names nothing.
bool version_word(std::string_view word) {
  if (word.starts_with('v')) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), ascii_digit);
}

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}
bool listed(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The vocabulary, written down once (the operators' documentation holds the
// same table). A name is a credential's by its last word, its head, and
// the word before it, its qualifier ("api" in "x-api-key"; in a name
// written as one word, what stands before the head: "api" in "apikey").
struct Head {
  std::string_view word;
  bool alone;       // the head alone is a credential name, as a member
  bool alone_wire;  // ... and as a header or parameter
  // Every qualifier makes it one ("db_password", "client_secret"), or only
  // those listed, which say what the thing is for, and with `services` the
  // name of a service that issues it ("openai_key", "github_token").
  bool any_qualifier;
  std::span<const std::string_view> qualifiers;
  bool services;
  // As a header or parameter, any qualifier but these makes it one
  // ("x-functions-key", "x-vault-token"): they say the thing names a row or
  // a page, not a secret. Empty: the listed qualifiers only.
  std::span<const std::string_view> identifiers;
};

// A gateway's keys: the key it was given ("raw_key") and the keys it hands
// out in its place ("virtual_key").
constexpr std::string_view kKeyQualifiers[] = {"api",     "secret", "private", "signing",    "master", "license",
                                               "client",  "ssh",    "encryption", "access", "subscription",
                                               "raw",     "virtual"};
// A WebSocket handshake's key ("Sec-WebSocket-Key") is a nonce that proves
// nothing once seen.
constexpr std::string_view kIdentifierKeys[] = {
    "idempotency", "cache", "sort",   "partition", "primary", "foreign", "routing", "dedup",     "dedupe",
    "issue",       "hash",  "range",  "object",    "public",  "hot",     "row",     "item",      "lookup",
    "unique",      "shard", "composite", "translation", "websocket", "socket"};
constexpr std::string_view kTokenQualifiers[] = {"access", "refresh", "id",   "auth",  "session", "bearer",
                                                 "api",    "security", "csrf", "xsrf", "oauth",   "private",
                                                 "bot",    "sas",     "authorization"};
constexpr std::string_view kIdentifierTokens[] = {"page", "next", "continuation", "sync", "cursor", "pagination",
                                                  "eos",  "bos",  "pad",          "unk",  "sep",    "cls",
                                                  "mask", "start", "end",         "stop"};
// "pass" is a password only where it says whose: a boarding pass, a first
// pass and a compass are none.
constexpr std::string_view kPassQualifiers[] = {
    "db",    "smtp",  "user", "admin", "root",  "ftp",   "sftp",     "mysql",      "pg",    "postgres",
    "redis", "mongo", "mail", "email", "login", "ldap",  "imap",     "pop",        "pop3",  "vpn",
    "proxy", "ssh",   "wifi", "sudo",  "bind",  "account", "app",    "api",        "auth",  "http",
    "basic", "store", "key",  "keystore", "truststore", "master", "sa", "rdp", "vnc", "smb",
    "amqp",  "rabbitmq", "broker", "sql", "mssql", "oracle", "client", "server"};
// The services whose keys and tokens a request, a host's metadata or a
// tool's input carry under the service's name: the providers a gateway
// fronts, the code hosts and model hubs, a secret store, a payment API, the
// chat platforms' bots. A header or parameter takes a key or token after
// any name already.
constexpr std::string_view kServices[] = {
    "openai",  "anthropic", "gemini", "google",   "azure",      "mistral", "cohere",   "groq",
    "deepseek", "xai",      "together", "fireworks", "openrouter", "perplexity", "bedrock", "vertex",
    "elevenlabs", "deepgram", "voyage", "jina",   "github",     "gh",      "gitlab",   "gl",
    "bitbucket", "hf",      "huggingface", "vault", "stripe",   "slack",   "discord",  "telegram",
    "litellm", "portkey"};
// A signed statement of who the caller is, as identity-aware proxies add
// it ("cf-access-jwt-assertion", "x-goog-iap-jwt-assertion") and OAuth's
// client assertions carry it.
constexpr std::string_view kAssertionQualifiers[] = {"jwt", "saml", "client"};
// A load balancer's signed claims ("x-amzn-oidc-data").
constexpr std::string_view kDataQualifiers[] = {"oidc"};
// A second tenant's token beside the first ("x-ms-authorization-auxiliary").
constexpr std::string_view kAuxiliaryQualifiers[] = {"authorization"};
// A header a proxy or a backend names after itself ("Acme-Auth",
// "X-ZUMO-AUTH"), as observability proxies in front of providers and mobile
// backends read them; these say the thing only switches or names a way to
// authenticate.
constexpr std::string_view kIdentifierAuths[] = {"no",     "skip",    "require", "requires", "required", "use",
                                                 "needs",  "with",    "without", "disable",  "disabled", "enable",
                                                 "enabled", "allow",  "default", "local"};
// A signed URL's signature under any name ("conversation_signature",
// "X-Amz-Signature"); these name a program's or a model's.
constexpr std::string_view kIdentifierSignatures[] = {"thought", "method", "function", "type", "email"};
// A connection string carries its server's key or password
// ("connection_string", "AZURE_STORAGE_CONNECTION_STRING").
constexpr std::string_view kStringQualifiers[] = {"connection", "conn"};

constexpr Head kHeads[] = {
    {"password", true, true, true, {}, false, {}},      {"passwords", true, true, true, {}, false, {}},
    {"passwd", true, true, true, {}, false, {}},        {"passphrase", true, true, true, {}, false, {}},
    {"passcode", true, true, true, {}, false, {}},      {"pwd", true, true, true, {}, false, {}},
    {"pass", true, true, false, kPassQualifiers, false, {}},
    {"secret", true, true, true, {}, false, {}},        {"secrets", true, true, true, {}, false, {}},
    {"credential", true, true, true, {}, false, {}},    {"credentials", true, true, true, {}, false, {}},
    {"authorization", true, true, true, {}, false, {}}, {"cookie", true, true, true, {}, false, {}},
    {"cookies", true, true, true, {}, false, {}},       {"jwt", true, true, true, {}, false, {}},
    {"bearer", true, true, false, {}, false, {}},       {"auth", true, true, false, {}, false, kIdentifierAuths},
    {"signature", false, true, false, {}, false, kIdentifierSignatures},
    {"token", true, true, false, kTokenQualifiers, true, kIdentifierTokens},
    {"key", false, true, false, kKeyQualifiers, true, kIdentifierKeys},
    {"keys", false, false, false, kKeyQualifiers, true, kIdentifierKeys},
    // A personal access token, as the code hosts name theirs ("gh_pat").
    {"pat", true, true, false, {}, true, {}},
    {"assertion", false, true, false, kAssertionQualifiers, false, {}},
    {"data", false, false, false, kDataQualifiers, false, {}},
    {"auxiliary", false, false, false, kAuxiliaryQualifiers, false, {}},
    {"string", false, false, false, kStringQualifiers, false, {}},
    // A function app's key ("?code=") and an OAuth authorization code; as a
    // member, a code is a program's or a country's.
    {"code", false, true, false, {}, false, {}},
};

// Whole names, joined, that the words above do not tell: an API's own
// names for its key ("hapikey"; a grounding API's "apiKeyString").
constexpr std::string_view kWholeNames[] = {"hapikey", "apikeystring"};
// ... and the protocols' own: signed-URL signatures and session cookies
// carried in a URL, and the session headers of the common mobile backends
// (Azure's "X-ZUMO-AUTH", Appwrite's "X-Appwrite-Session", Firebase's App
// Check token; Parse's "X-Parse-Session-Token" is a session token by its
// words).
constexpr std::string_view kWireNames[] = {"sig",         "xgoogsignature",   "xamzsignature",     "session",
                                           "sessionid",   "jsessionid",       "phpsessid",         "sid",
                                           "xzumoauth",   "xappwritesession", "xfirebaseappcheck"};

}  // namespace

bool credential_name(std::string_view raw, Vocabulary vocabulary) {
  std::vector<std::string> words = name_words(raw);
  // Not down to one word: "key_2" is no key's version.
  while (words.size() > 2 && version_word(words.back())) words.pop_back();
  if (words.empty()) return false;
  std::string& last = words.back();
  while (last.size() > 1 && ascii_digit(last.back())) last.pop_back();  // "Set-Cookie2"
  const bool wire = vocabulary == Vocabulary::Wire;
  std::string joined;
  for (const std::string& w : words) joined += w;
  if (listed(kWholeNames, joined) || (wire && listed(kWireNames, joined))) return true;
  for (const Head& head : kHeads) {
    std::string_view qualifier;
    bool one_word = false;
    if (last == head.word) {
      if (words.size() >= 2) qualifier = words[words.size() - 2];
    } else if (last.size() > head.word.size() && std::string_view(last).ends_with(head.word)) {
      qualifier = std::string_view(last).substr(0, last.size() - head.word.size());
      one_word = true;
    } else {
      continue;
    }
    if (qualifier.empty()) return wire ? head.alone_wire : head.alone;
    if (head.any_qualifier || listed(head.qualifiers, qualifier) || (head.services && listed(kServices, qualifier))) {
      return true;
    }
    // A name written as one word is split only at a qualifier it lists:
    // "monkey" is no key.
    if (wire && !one_word && !head.identifiers.empty() && !listed(head.identifiers, qualifier)) return true;
  }
  return false;
}

std::string joined_name(std::string_view raw) {
  std::string joined;
  for (const std::string& w : name_words(raw)) joined += w;
  return joined;
}

namespace {

// Schemes named by words the vocabulary does not hold as names: a type
// "api_key", "access_token" or "username_and_password" is a credential's
// name already.
constexpr std::string_view kSchemes[] = {"basic", "digest", "oauth", "oauth1", "oauth2", "hmac",
                                         "ntlm",  "negotiate", "sas", "keyandkeyid"};

struct ProviderField {
  std::string_view owner_type;
  std::string_view member;
};
constexpr ProviderField kProviderFields[] = {
    {"mcp", "headers"},  // a Responses MCP tool's headers for its server
};

}  // namespace

bool authentication_scheme(std::string_view type) {
  return credential_name(type, Vocabulary::Member) || listed(kSchemes, joined_name(type));
}

bool credential_value_member(std::string_view name) {
  const std::string joined = joined_name(name);
  return joined == "key" || joined == "value" || credential_name(name, Vocabulary::Member);
}

bool provider_credential_field(std::string_view owner_type, std::string_view member) {
  return std::any_of(std::begin(kProviderFields), std::end(kProviderFields), [&](const ProviderField& f) {
    return f.owner_type == owner_type && f.member == member;
  });
}

bool credential_header(std::string_view raw) { return credential_name(trim_ascii(raw), Vocabulary::Wire); }

bool credential_parameter(std::string_view raw) {
  // Servers read the name decoded and trimmed, and "key[]" or "key[a][b]"
  // as parts of "key": so must the comparison.
  const std::string decoded = text::form_decode(raw);
  std::string_view name = trim_ascii(decoded);
  if (name.ends_with(']')) {
    if (const std::size_t open = name.find('['); open != std::string_view::npos) name = trim_ascii(name.substr(0, open));
  }
  return credential_name(name, Vocabulary::Wire);
}

}  // namespace capture::relay
