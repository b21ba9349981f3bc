#pragma once
// Diagnostic lines on standard error: "tes-gateway-native: " + one compact
// JSON object + newline, each written whole by one write() so that lines of
// concurrent requests never interleave.

#include <string_view>

#include <boost/json/object.hpp>

namespace diag {

inline constexpr std::string_view kPrefix = "tes-gateway-native: ";

// Writes the diagnostic line for `fields` (its first member names the event).
void emit(const boost::json::object& fields);
// Writes one plain line (a newline is added).
void emit_plain(std::string_view line);

// One "wire_contract_failed" line for a control-plane reply that breaks its
// wire contract (`contract`: "admission", "attempt" or "round"): the reader's
// reason, which names the member and the fault but never quotes a value.
void wire_contract_failed(std::string_view contract, std::string_view reason);

// Tests capture lines instead of writing them to standard error.
using Sink = void (*)(std::string_view line);
// Returns the previous sink; nullptr restores standard error.
Sink set_sink_for_tests(Sink sink);

}  // namespace diag
