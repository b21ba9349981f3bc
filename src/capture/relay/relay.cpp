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
    if (auto redacted = redact_header(name, value)) value = std::move(*redacted);
  }
  if (metadata.wire_request) redact_json(*metadata.wire_request);
}

std::uint64_t Relay::charge() const {
  std::uint64_t n = 0;
  if (metadata.wire_request) n = budget::add(n, budget::heap_bytes(*metadata.wire_request));
  n = budget::add(n, budget::heap_bytes(metadata.timing));
  for (const auto& [name, value] : metadata.headers) {
    n = budget::add(n, budget::add(48, budget::add(name.size(), value.size())));
  }
  n = budget::add(n, body.size());
  return budget::add(n, 200);
}

void Relay::drop_body_for_memory() {
  body.clear();
  body.shrink_to_fit();
  if (metadata.wire_request && metadata.wire_request->is_object()) {
    auto& w = metadata.wire_request->get_object();
    set_member(w, "truncated", true);
    set_member(w, "body_dropped_for_memory", true);
  }
}

boost::json::value Relay::decode() && {
  boost::json::value wire = nullptr;
  if (metadata.wire_request) wire = std::move(*metadata.wire_request);
  if (auto* w = wire.if_object()) {
    std::string_view kind;
    boost::json::value value = nullptr;
    redact_body(body);
    if (body.empty()) {
      kind = "empty";
    } else if (auto parsed = jsonio::parse(body)) {
      kind = "json";
      value = std::move(parsed).value();
      // The source, edited in place, keeps what the tree would round.
      if (response::contains_wide_number(value)) set_member(*w, "body_source_json", boost::json::string(body));
    } else {
      kind = "text";
      value = boost::json::string(text::repair_utf8(body));
    }
    if (auto it = w->find("body_dropped_for_memory"); it != w->end()) {
      w->erase(it);
      kind = "dropped";
    }
    set_member(*w, "body_kind", boost::json::string(kind));
    set_member(*w, "body", std::move(value));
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
  response::normalize(decoded);
  return decoded;
}

}  // namespace capture::relay
