#pragma once
// The caller-facing exchange the Python host hands over for a captured
// request: small metadata read at once, the raw body kept unparsed until the
// delivery worker decodes both into the record's "transport" member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"

namespace capture::relay {

struct Metadata {
  std::optional<boost::json::value> wire_request;  // null reads as none
  std::vector<std::pair<std::string, std::string>> headers;
  boost::json::value timing;
  bool relay_completed = false;
  bool client_disconnected = false;
};

// Exactly the five keys (any order, "wire_request" optional), each header a
// two-string array, nothing after the object. Credential header values are
// already replaced by `kRedacted` in the result.
jsonio::Result<Metadata> read_metadata(std::string_view text);

// What a credential header's value becomes before capture keeps it.
inline constexpr std::string_view kRedacted = "[redacted]";

// Headers, query parameters and members compare against one rule for
// credential names, without regard to case and to every character that is
// no letter or digit, so that "api_key", "api-key", "apiKey" and "APIKEY"
// are one name: the provider key names of every dialect (key, apikey, sig,
// signature and the like), a name ending in "authorization" or "token", and
// a name holding "secret", "password", "passwd", "pwd", "private-key",
// "access-key", "api-key", "credential", "bearer", "session" or "cookie".

// True for headers that carry a credential; names compare trimmed.
bool credential_header(std::string_view name);

// True for query parameters that carry a credential: a listed name,
// compared form-decoded, trimmed and without a trailing "[...]".
bool credential_parameter(std::string_view name);

// `target` (a URL, a path with a query, or a bare query) with its user
// information and the value of every credential parameter of its query and
// of its fragment (pairs split on "&" and ";"; a ";" piece without "=" after
// such a value is part of it) replaced by `kRedacted`; none when nothing was
// replaced. Linear in the length of `target`.
std::optional<std::string> redact_target(std::string_view target, bool bare_query);

// Replaces every credential value, keeping names and order: of the relayed
// header pairs, and anywhere in the wire request, the value of every member
// with a credential name, the values of every name/value list's entries
// named so (an array of [name, value] arrays or of {"name"/"key", "value"}
// objects), and in every other string (a header value, an "href", an
// "endpoint", a "referer") what `redact_target` replaces; a "query"
// member's string reads as a bare query.
void redact_credentials(Metadata& metadata);

// The relayed body by the same rule: a JSON body's members, lists and
// strings as the wire request's (rewritten compact when anything changed);
// any other text read as a form (a bare query) and for URLs. `Relay::decode`
// applies it to the body it stores; a body kept apart from the record must
// pass through here first.
void redact_body(std::string& body);

// A stored wire request above this encoded size loses its body.
inline constexpr std::uint64_t kMaxWireRequestBytes = 3'670'016;

struct Relay {
  Metadata metadata;
  std::string body;  // raw bytes as the host passed them

  // The bytes the relay adds to its entry's charge.
  std::uint64_t charge() const;

  // Marks an object wire request as having lost its body to the byte budget
  // ("truncated" and "body_dropped_for_memory" set) and empties the body.
  void drop_body_for_memory();

  // The record's "transport" object. Never fails: a body that is not JSON is
  // kept as text, an oversized one is dropped and marked. The body's
  // credentials are redacted as `redact_body` does; a JSON body that lost
  // one keeps no "body_source_json", which would still hold it.
  boost::json::value decode() &&;
};

}  // namespace capture::relay
