/*
 * Turns the metadata and raw body of a relayed exchange into the JSON object a capture record
 * stores, replacing credentials on the way. The metadata is redacted as soon as it is parsed,
 * while the body stays raw until `decode` redacts it, classifies it and merges it into the wire
 * request. Both redactions note what they removed in a `Secrets`, and `decode` passes the two sets
 * on as one. `drop_body_for_memory` may come before `decode`; the mark it leaves is consumed by
 * `store_body`.
 */
#include "capture/relay/relay.h"

#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/budget/budget.h"
#include "capture/response/storable.h"
#include "jsonio/record.h"
#include "jsonio/value_reader.h"
#include "text/unicode.h"

namespace capture::relay {

namespace {

void read_header(jsonio::Reader& r, std::pair<std::string, std::string>& out) {
  r.begin_array("a header pair");
  std::size_t n = 0;
  while (r.next_element()) {
    if (n == 0) out.first = r.read_string();
    else if (n == 1) out.second = r.read_string();
    else r.skip();
    // Extra elements are skipped but still counted, so three strings fail with "invalid length 3".
    ++n;
  }
  if (n != 2) r.fail("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
}

void read_headers(jsonio::Reader& r, Metadata& out) {
  out.headers.clear();
  r.begin_array();
  while (r.next_element()) {
    std::pair<std::string, std::string> pair;
    read_header(r, pair);
    out.headers.push_back(std::move(pair));
  }
}

const jsonio::Record<Metadata> kMetadata(
    "RelayMetadata",
    {
        jsonio::optional("wire_request", &Metadata::wire_request),
        jsonio::custom<Metadata>("headers", true, read_headers),
        jsonio::required("timing", &Metadata::timing),
        jsonio::required("relay_completed", &Metadata::relay_completed),
        jsonio::required("client_disconnected", &Metadata::client_disconnected),
    },
    jsonio::RecordRules{.refuse_unknown_keys = true});

void set_member(boost::json::object& o, std::string_view key, boost::json::value v) {
  o.insert_or_assign(key, std::move(v));
}

}  // namespace

jsonio::Result<Metadata> read_metadata(std::string_view text) {
  jsonio::Result<Metadata> read = kMetadata.parse(text);
  if (read) redact_credentials(*read);
  return read;
}

void redact_credentials(Metadata& metadata) {
  for (auto& [name, value] : metadata.headers) {
    // None means unchanged, so the value is written only when something was replaced.
    if (auto redacted = redact_header(name, value, metadata.removed)) value = std::move(*redacted);
  }
  if (metadata.wire_request) {
    if (auto redacted = redacted_json(*metadata.wire_request, metadata.removed)) {
      metadata.wire_request = std::move(*redacted);
    }
  }
}

std::uint64_t Relay::charge() const {
  std::uint64_t n = 0;
  if (metadata.wire_request) n = budget::add(n, budget::heap_bytes(*metadata.wire_request));
  n = budget::add(n, budget::heap_bytes(metadata.timing));
  for (const auto& [name, value] : metadata.headers) {
    // A 4-byte name with a 10-byte value adds 48 + 4 + 10 = 62.
    n = budget::add(n, budget::add(48, budget::add(name.size(), value.size())));
  }
  n = budget::add(n, body.size());
  return budget::add(n, 200);
}

void Relay::drop_body_for_memory() {
  body.clear();
  // `clear` alone keeps the capacity; this asks for the memory itself back.
  body.shrink_to_fit();
  if (metadata.wire_request && metadata.wire_request->is_object()) {
    auto& w = metadata.wire_request->get_object();
    set_member(w, "truncated", true);
    // Without this mark the emptied body would later be stored as kind "empty", as if the client
    // had sent none.
    set_member(w, "body_dropped_for_memory", true);
  }
}

StoredBody stored_body(std::string_view body,
                       const std::function<std::optional<boost::json::value>(std::string_view)>& read_json) {
  StoredBody out;
  out.value = nullptr;
  // Tested before parsing, since empty text is no JSON value and would otherwise end up as "text".
  if (body.empty()) {
    out.kind = "empty";
  } else if (std::optional<boost::json::value> parsed = read_json(body)) {
    out.kind = "json";
    out.value = std::move(*parsed);
    // The source, edited in place, keeps what the tree would round.
    if (response::contains_wide_number(out.value)) out.source_json = std::string(body);
  } else {
    out.kind = "text";
    out.value = boost::json::string(text::repair_utf8(body));
  }
  response::normalize(out.value);
  return out;
}

std::optional<boost::json::value> storable_context(const boost::json::value& context) {
  Secrets ignored;
  return storable_context(context, ignored);
}

std::optional<boost::json::value> storable_context(const boost::json::value& context, Secrets& removed) {
  std::optional<boost::json::value> stored = redacted_json(context, removed);
  // Copies the context on the first change only, so one that needs no edit is never copied and the
  // result stays none.
  auto edit = [&]() -> boost::json::value& {
    if (!stored) stored = context;
    return *stored;
  };
  const boost::json::value& read = stored ? *stored : context;
  if (const auto* object = read.if_object()) {
    if (const auto* source = object->if_contains("source_json"); source && source->is_string()) {
      // `redact_body` edits in place, so it works on a copy; `source` may point into the caller's
      // const context.
      std::string text(source->get_string());
      redact_body(text, removed);
      if (text != source->get_string()) edit().as_object()["source_json"] = boost::json::string(text);
    }
  }
  // Chosen afresh instead of using `read`, which still refers to the context if the edit above has
  // just made the copy.
  if (response::contains_nul(stored ? *stored : context)) response::normalize(edit());
  return stored;
}

void store_body(boost::json::object& wire, StoredBody body) {
  if (body.source_json) {
    boost::json::string source(*body.source_json);
    // Replacing keeps a member's position, and without a "body_kind" the source is appended first
    // and the kind after it. Only the remaining case needs a rebuild: url, body_kind, body becomes
    // url, body_source_json, body_kind, body.
    if (wire.contains("body_source_json") || !wire.contains("body_kind")) {
      set_member(wire, "body_source_json", std::move(source));
    } else {
      // Where the whole record writes it: before the kind.
      boost::json::object placed;
      placed.reserve(wire.size() + 1);
      for (auto& member : wire) {
        if (member.key() == "body_kind") placed.emplace("body_source_json", std::move(source));
        placed.emplace(member.key(), std::move(member.value()));
      }
      wire = std::move(placed);
    }
  }
  // Looked up only now, because the rebuild above would have invalidated the iterator.
  if (auto it = wire.find("body_dropped_for_memory"); it != wire.end()) {
    wire.erase(it);
    body.kind = "dropped";
  }
  set_member(wire, "body_kind", boost::json::string(body.kind));
  set_member(wire, "body", std::move(body.value));
}

boost::json::value Relay::decode() && {
  Secrets ignored;
  return std::move(*this).decode(ignored);
}

boost::json::value Relay::decode(Secrets& removed) && {
  removed.add_all(metadata.removed);
  boost::json::value wire = nullptr;
  if (metadata.wire_request) wire = std::move(*metadata.wire_request);
  // Without an object wire request there is nowhere to put the body, and it is left out of the
  // result.
  if (auto* w = wire.if_object()) {
    // Must precede `stored_body`, which copies this text into the value and perhaps into the
    // source text.
    redact_body(body, removed);
    store_body(*w, stored_body(body, [](std::string_view text) -> std::optional<boost::json::value> {
      auto parsed = jsonio::parse(text);
      if (!parsed) return std::nullopt;
      return std::move(parsed).value();
    }));
    // Measures the whole wire request, not just the body; exactly the limit still passes. The
    // source text goes too, as it repeats the body.
    if (budget::json_bytes(wire) > kMaxWireRequestBytes) {
      set_member(*w, "body", nullptr);
      if (auto it = w->find("body_source_json"); it != w->end()) w->erase(it);
      set_member(*w, "body_kind", "dropped");
      set_member(*w, "truncated", true);
    }
  }
  boost::json::array headers;
  headers.reserve(metadata.headers.size());
  for (auto& [name, value] : metadata.headers) {
    headers.push_back(boost::json::array{boost::json::string(name), boost::json::string(value)});
  }
  boost::json::object out;
  out.reserve(5);
  out.emplace("wire_request", std::move(wire));
  out.emplace("headers", std::move(headers));
  out.emplace("timing", std::move(metadata.timing));
  out.emplace("relay_completed", metadata.relay_completed);
  out.emplace("client_disconnected", metadata.client_disconnected);
  boost::json::value decoded = std::move(out);
  // The body was normalized in `stored_body`; this pass also covers the headers, the timing and
  // the rest of the wire request.
  response::normalize(decoded);
  return decoded;
}

}  // namespace capture::relay
