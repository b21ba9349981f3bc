/*
 * Turns begin-request JSON into a Request through declarative field tables, with read_into giving
 * Protocol and Scope their JSON forms. read_request builds the whole value under strict key rules,
 * while read_context_source walks the text on its own and returns a view of the raw context bytes,
 * so their original spelling survives.
 */
#include "capture/record/reader.h"

#include <boost/json/value.hpp>

#include "jsonio/record.h"
#include "jsonio/value_reader.h"

namespace capture::record {

namespace {

constexpr jsonio::RecordRules kExact{.refuse_unknown_keys = true, .object_only = true};

const jsonio::Record<Scope> kScope("Scope",
                                   {
                                       jsonio::required("organization_id", &Scope::organization_id),
                                       jsonio::required("identity_id", &Scope::identity_id),
                                       jsonio::required("application_id", &Scope::application_id),
                                   },
                                   kExact);

// A JSON null still gives a non-null pointer, to a null value; Record::valid refuses that because
// it is not an object.
void read_context(jsonio::Reader& r, Request& out) {
  out.context = std::make_shared<const boost::json::value>(r.read_value());
}

const jsonio::Record<Request> kRequest("BeginRequest",
                                       {
                                           jsonio::required("request_id", &Request::request_id),
                                           jsonio::required("scope", &Request::scope),
                                           jsonio::required("protocol", &Request::protocol),
                                           jsonio::optional("model_id", &Request::model_id),
                                           jsonio::custom<Request>("context", true, read_context),
                                       },
                                       kExact);

}  // namespace

void read_into(jsonio::Reader& r, Protocol& out) {
  if (r.peek() != jsonio::Kind::String) r.fail_type("a protocol name");
  std::optional<Protocol> p = protocol_from_name(r.read_string());
  // The dereference below relies on fail not returning. A protocol added to protocol_from_name
  // must be added to this list too.
  if (!p) r.fail("unknown variant, expected one of `chat_completions`, `responses`, `messages`");
  out = *p;
}

void read_into(jsonio::Reader& r, Scope& out) { kScope.read(r, out); }

jsonio::Result<Request> read_request(std::string_view text) { return kRequest.parse(text); }

// The result points into text, so the caller must keep that buffer alive. Unknown members are
// skipped here, though read_request refuses them.
jsonio::Result<std::string_view> read_context_source(std::string_view text) {
  return jsonio::read_text<std::string_view>(text, [text](jsonio::Reader& r, std::string_view& out) {
    bool found = false;
    r.begin_object("a map");
    std::string key;
    while (r.next_key(key)) {
      if (key != "context") {
        r.skip();
        continue;
      }
      if (found) r.fail("duplicate field `context`");
      found = true;
      // Peeking moves past white space so that start is the value's first byte: from {"context":
      // [1] } the result is [1].
      r.peek();
      std::size_t start = r.offset();
      r.skip();
      out = text.substr(start, r.offset() - start);
    }
    if (!found) r.fail("missing field `context`");
  });
}

}  // namespace capture::record
