#pragma once
// Diagnostic lines on standard error: "tes-gateway-native: " + one compact
// JSON object + newline, each written whole by one write() so that lines of
// concurrent requests never interleave.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

namespace jsonio {
struct Error;
}

namespace diag {

inline constexpr std::string_view kPrefix = "tes-gateway-native: ";

// Writes the diagnostic line for `fields` (its first member names the event).
void emit(const boost::json::object& fields);
// Writes the line of `event` whose other members are all texts, in order.
void emit_texts(std::string_view event,
                std::initializer_list<std::pair<std::string_view, std::string_view>> members);
// Writes one plain line (a newline is added).
void emit_plain(std::string_view line);

// One "wire_contract_failed" line for a control-plane reply that breaks its
// wire contract (`contract`: "admission", "attempt", "round", or the name of
// the method whose reply it is, as "claim_scope"): the reason,
// which never quotes a value, and the member it lies in (empty: null, for a
// reason about the whole reply).
void wire_contract_failed(std::string_view contract, std::string_view reason, std::string_view member = {});
// The same for a reply the reader refused: its fault and the member.
void wire_contract_failed(std::string_view contract, const jsonio::Error& error);

// Where in the host's code an exception arose: the file and line of the
// innermost frame of the host's own code (outside the standard library and
// installed packages), and beside it the innermost frame of all when that
// lies in a library the host called (a `json.loads` of bad text raises in
// the standard library, on the host's line).
struct HostPlace {
  std::string file;
  std::int64_t line = 0;
  // Empty: the innermost frame is the one above.
  std::string raised_file;
  std::int64_t raised_line = 0;
};

// One "control_plane_call_failed" line for a control-plane call whose
// client is answered with the internal error: the method, the fault (a
// closed list of words, e.g. "missing", "raised", "not_str"), the Python
// type involved (empty: none) and, for an exception, the file and line
// where it arose in the host's code (null: none), with `raised_file` and
// `raised_line` beside them when it arose in a library the host called. Neither the argument nor an exception's text
// is written: both may carry client data.
void control_plane_call_failed(std::string_view method, std::string_view fault, std::string_view type,
                               const std::optional<HostPlace>& place);

// One "capture_sink_failed" line for a capture sink's exception: its type
// and where it arose (null: none), never its text.
void capture_sink_failed(std::string_view type, const std::optional<HostPlace>& place);

// One "capture_sink_reply_refused" line for a batch sink's reply that is not
// one boolean per record: the fault (a closed list of words), the Python
// type that made it so, the records the call carried and the reply's
// length (null when it has none); never the reply's values.
void capture_sink_reply_refused(std::string_view fault, std::string_view type, std::size_t records,
                                std::optional<std::size_t> answers);

// One "admission_escalated" line for a request whose admission (`method`'s
// reply) asked to escalate: the client gets a 500 that sends its operator
// here. The host's reason is named by its class only.
void admission_escalated(std::string_view method, std::string_view reason_class);

// One "answer_not_encoded" line for an answer the gateway's own encoder
// could not put together, whose client gets a 500: the answer's protocol
// and what failed.
void answer_not_encoded(std::string_view protocol, std::string_view reason);

// One "handler_failed" line for an exception a route's handler let escape
// (its client gets a 500, or a taken-over connection closes): the route's
// method and path pattern ("*" for the fallback) and the exception's text.
void handler_failed(std::string_view method, std::string_view route, std::string_view error);

// Tests capture lines instead of writing them to standard error.
using Sink = void (*)(std::string_view line);
// Returns the previous sink; nullptr restores standard error.
Sink set_sink_for_tests(Sink sink);

}  // namespace diag
