#pragma once
// The caller-facing exchange the Python host hands over for a captured
// request: small metadata read at once, the raw body kept unparsed until the
// delivery worker decodes both into the record's "transport" member.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "capture/relay/redact.h"
#include "capture/relay/secrets.h"
#include "jsonio/reader.h"

namespace capture::relay {

struct Metadata {
  std::optional<boost::json::value> wire_request;  // null reads as none
  std::vector<std::pair<std::string, std::string>> headers;
  boost::json::value timing;
  bool relay_completed = false;
  bool client_disconnected = false;
  // The values redaction removed from the headers and the wire request.
  Secrets removed;
};

// Exactly the five keys (any order, "wire_request" optional), each header a
// two-string array, nothing after the object. Credential header values are
// already replaced by `kRedacted` in the result.
jsonio::Result<Metadata> read_metadata(std::string_view text);

// Replaces every credential value, keeping names and order: of the relayed
// header pairs (a credential header's value whole, any other's URLs as
// `redact_text` reads them) and of the wire request (`redact_json`); each
// value removed is noted in `metadata.removed`.
void redact_credentials(Metadata& metadata);

// A relayed body as capture stores it, whichever path stores it: the whole
// record's or the split one's, which reads the JSON its own way.
struct StoredBody {
  std::string_view kind;  // "empty", "json" or "text"
  boost::json::value value;
  // The body's text, where the value holds a number whose digits it lost.
  std::optional<std::string> source_json;
};

// `body` (already redacted) read as one JSON value by `read_json` (none
// when it is not one), else as text with invalid UTF-8 replaced; U+0000
// becomes U+FFFD in the value, as everywhere capture stores one.
StoredBody stored_body(std::string_view body,
                       const std::function<std::optional<boost::json::value>(std::string_view)>& read_json);

// The context a host hands to `begin` (usually the client's body) as capture
// stores it, by the relayed body's rules: every credential `redacted_json`
// finds replaced, its lossless "source_json" text, where it has one, read as
// a body (`redact_body`), and U+0000 as U+FFFD in its strings and names.
// None when it is stored as given.
std::optional<boost::json::value> storable_context(const boost::json::value& context);
// The same, noting each value it removes in `removed`.
std::optional<boost::json::value> storable_context(const boost::json::value& context, Secrets& removed);

// Merges a stored body into the wire request object: "body_source_json"
// (before "body_kind" where that stands already), "body_kind" and "body",
// each replaced in place when present; a "body_dropped_for_memory" mark is
// consumed and makes the kind "dropped".
void store_body(boost::json::object& wire, StoredBody body);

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
  // credentials are redacted first (`redact_body`), so that its
  // "body_source_json", kept for wide integers, holds none either.
  boost::json::value decode() &&;
  // The same, adding to `removed` the values removed from the headers, the
  // wire request and the body.
  boost::json::value decode(Secrets& removed) &&;
};

}  // namespace capture::relay
