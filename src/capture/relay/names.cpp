#include "capture/relay/names.h"

#include <algorithm>
#include <cctype>
#include <iterator>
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

// Names that carry a credential whole, written joined: the provider
// credential headers of every dialect the gateway speaks and their query
// forms.
constexpr std::string_view kCredentialNames[] = {
    "key",       "apikey",        "xapikey",        "ocpapimsubscriptionkey", "subscriptionkey", "xfunctionskey",
    "xrapidapikey", "xauthkey",   "auth",           "sig",                    "signature",       "xgoogsignature",
    "xamzsignature",
};
// A name ending so carries one too ("x-forwarded-authorization",
// "x-vault-token", "csrftoken"); "max_tokens" and "token_type" do not.
constexpr std::string_view kCredentialEndings[] = {"authorization", "token"};
// A word holding one of these does ("aws_secret_access_key", "DB_PASSWORD",
// "JSESSIONID", "set-cookie2").
constexpr std::string_view kCredentialParts[] = {"secret",     "password", "passwd", "passphrase",
                                                 "credential", "bearer",   "session", "cookie"};
// A last word "key" after another names a key ("signing_key", "ssh_key",
// "openaiApiKey"), unless that word says the key is an identifier.
constexpr std::string_view kIdentifierKeys[] = {"idempotency", "cache",   "sort",  "partition", "primary",
                                                "foreign",     "routing", "dedup", "dedupe"};

// A trailing "v2" or "2" numbers a name, it names nothing.
bool version_word(std::string_view word) {
  if (word.starts_with('v')) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), ascii_digit);
}

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// The one rule for a name, whatever carries it (a header, a query or path
// parameter, a member of an object, a name/value element's name).
}  // namespace

bool credential_name(std::string_view raw) {
  const std::vector<std::string> words = name_words(raw);
  std::string joined;
  for (const std::string& w : words) joined += w;
  if (listed(kCredentialNames, joined)) return true;
  for (std::string_view ending : kCredentialEndings) {
    if (joined.ends_with(ending)) return true;
  }
  for (const std::string& w : words) {
    if (w == "pwd") return true;
    for (std::string_view part : kCredentialParts) {
      if (w.find(part) != std::string::npos) return true;
    }
  }
  std::size_t last = words.size();
  while (last > 0 && version_word(words[last - 1])) --last;
  return last >= 2 && (words[last - 1] == "key" || words[last - 1] == "keys") &&
         !listed(kIdentifierKeys, words[last - 2]);
}

std::string joined_name(std::string_view raw) {
  std::string joined;
  for (const std::string& w : name_words(raw)) joined += w;
  return joined;
}


bool credential_header(std::string_view raw) { return credential_name(trim_ascii(raw)); }

bool credential_parameter(std::string_view raw) {
  // Servers read the name decoded and trimmed, and "key[]" or "key[a][b]"
  // as parts of "key": so must the comparison.
  const std::string decoded = text::form_decode(raw);
  std::string_view name = trim_ascii(decoded);
  if (name.ends_with(']')) {
    if (const std::size_t open = name.find('['); open != std::string_view::npos) name = trim_ascii(name.substr(0, open));
  }
  return credential_name(name);
}

}  // namespace capture::relay
