/*
 * Reads the request settings that a reply echoes from JSON and supplies the defaults for two of
 * them. A single table pairs each key with its struct member, and the three readers share it: one
 * runs inside a larger record, one takes a parsed value, one takes text.
 */
#include "encode_responses/envelope/envelope.h"

#include <boost/json/object.hpp>

#include "jsonio/record.h"
#include "jsonio/value_reader.h"

namespace encode_responses::envelope {

namespace {

using jsonio::optional;

// Built on the first call and shared afterwards; C++ makes that initialisation thread-safe.
// Members can also be read by position, so the order of entries is part of the input format: one
// inserted in the middle would shift those behind it.
const jsonio::Record<ResponsesEnvelope>& record() {
  static const jsonio::Record<ResponsesEnvelope> kRecord(
      "ResponsesEnvelope", {
                               optional("metadata", &ResponsesEnvelope::metadata),
                               optional("parallel_tool_calls", &ResponsesEnvelope::parallel_tool_calls),
                               optional("temperature", &ResponsesEnvelope::temperature),
                               optional("top_p", &ResponsesEnvelope::top_p),
                               optional("reasoning", &ResponsesEnvelope::reasoning),
                               optional("ignored_parameters", &ResponsesEnvelope::ignored_parameters),
                               optional("tool_choice", &ResponsesEnvelope::tool_choice),
                               optional("tools", &ResponsesEnvelope::tools),
                               optional("max_output_tokens", &ResponsesEnvelope::max_output_tokens),
                               optional("previous_response_id", &ResponsesEnvelope::previous_response_id),
                               optional("include_encrypted_reasoning", &ResponsesEnvelope::include_encrypted_reasoning),
                           });
  return kRecord;
}

}  // namespace

// An envelope left at its defaults thus echoes an object with both keys, not a bare null.
boost::json::value default_reasoning() {
  boost::json::object o;
  o["effort"] = nullptr;
  o["summary"] = nullptr;
  return o;
}

boost::json::value default_tool_choice() { return "auto"; }

void read_into(jsonio::Reader& r, ResponsesEnvelope& out) { record().read(r, out, jsonio::Source::value); }

jsonio::Result<ResponsesEnvelope> read_envelope(const boost::json::value& value) {
  return jsonio::read_value<ResponsesEnvelope>(
      value, [](jsonio::Reader& r, ResponsesEnvelope& out) { record().read(r, out, jsonio::Source::value); });
}

jsonio::Result<ResponsesEnvelope> parse_envelope(std::string_view text) { return record().parse(text); }

}  // namespace encode_responses::envelope
