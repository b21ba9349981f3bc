#pragma once
// The request members a Responses reply echoes in its response object, which
// the control plane extracts from the client's request, plus three switches
// that say how much provider reasoning the client may see. The switches are
// never read from JSON: admission sets them per rung.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"

namespace encode_responses::envelope {

// {"effort": null, "summary": null}
boost::json::value default_reasoning();
// "auto"
boost::json::value default_tool_choice();

struct ResponsesEnvelope {
  // JSON values are echoed exactly as received; an explicit null stays null.
  boost::json::value metadata = nullptr;
  bool parallel_tool_calls = true;
  boost::json::value temperature = nullptr;
  boost::json::value top_p = nullptr;
  boost::json::value reasoning = default_reasoning();
  std::vector<std::string> ignored_parameters;
  boost::json::value tool_choice = default_tool_choice();
  boost::json::value tools = boost::json::array();
  boost::json::value max_output_tokens = nullptr;
  boost::json::value previous_response_id = nullptr;
  bool include_encrypted_reasoning = false;

  bool reasoning_output_exposed = false;
  bool reasoning_displayed = false;
  bool reasoning_summaries_suppressed = false;

  static ResponsesEnvelope default_envelope() { return {}; }

  bool operator==(const ResponsesEnvelope&) const = default;
};

// The eleven readable members, by key or by position; nested in a larger
// record it reads like an already parsed value.
void read_into(jsonio::Reader& r, ResponsesEnvelope& out);

// From an already parsed value (admission documents, WebSocket frames).
jsonio::Result<ResponsesEnvelope> read_envelope(const boost::json::value& value);
// From JSON text holding exactly one value (fixtures).
jsonio::Result<ResponsesEnvelope> parse_envelope(std::string_view text);

}  // namespace encode_responses::envelope
