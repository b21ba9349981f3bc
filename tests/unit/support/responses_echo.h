#pragma once
// A Responses answer that repeats its request's `tools` and `metadata`, as
// the gateway's encoder writes one for a client using a remote MCP server
// with its credentials: the four secrets the request carried, each in its
// own form (a URL's key, an MCP tool's authorization, a header of the tool,
// a metadata member), and the answer's own honest text around them.

#include <string>
#include <string_view>
#include <vector>

#include "capture/relay/relay.h"
#include "jsonio/reader.h"

namespace testing_support {

inline const std::vector<std::string_view> kEchoedSecrets = {"AIzaSyS1Zq", "gho_S2Zq", "sk-proj-S3Zq",
                                                            "sk-ant-S4Zq"};

// The response object a frame or a whole answer carries, with `status`.
inline std::string echoed_response(std::string_view status, std::string_view output) {
  return std::string(R"({"id":"resp_1","object":"response","created_at":1,"status":")") + std::string(status) +
         R"(","error":null,"incomplete_details":null,"instructions":null,)"
         R"("metadata":{"api_key":"sk-ant-S4Zq","session_id":"sess-1"},"model":"m","output":)" +
         std::string(output) +
         R"(,"parallel_tool_calls":true,"temperature":null,"top_p":null,)"
         R"("reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[{"type":"mcp",)"
         R"("server_label":"wiki","server_url":"https://mcp.example.com/mcp?key=AIzaSyS1Zq",)"
         R"("authorization":"gho_S2Zq","headers":{"X-Api-Key":"sk-proj-S3Zq"},"require_approval":"never"}],)"
         R"("max_output_tokens":null,"previous_response_id":null,"usage":null})";
}

// The request the answer repeats, as its client sent it.
inline constexpr std::string_view kEchoedRequest =
    R"({"model":"m","input":"Say hello","metadata":{"api_key":"sk-ant-S4Zq","session_id":"sess-1"},)"
    R"("tools":[{"type":"mcp","server_label":"wiki","server_url":"https://mcp.example.com/mcp?key=AIzaSyS1Zq",)"
    R"("authorization":"gho_S2Zq","headers":{"X-Api-Key":"sk-proj-S3Zq"},"require_approval":"never"}]})";

// The values redaction removes from that request as its context is stored.
inline capture::relay::Secrets echoed_request_secrets() {
  capture::relay::Secrets removed;
  capture::relay::storable_context(jsonio::parse(kEchoedRequest).value(), removed);
  return removed;
}

// What the model wrote: prose with code and an honest link, and a call
// whose arguments name a password (a tool's input is the model's).
inline constexpr std::string_view kEchoedOutput =
    R"([{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text",)"
    R"("text":"Use `token = t.next()`; see https://docs.example/a?page=2#c=1","annotations":[]}]},)"
    R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"login","arguments":"{\"password\":\"hunter2\"}",)"
    R"("status":"completed"}])";

// The frames of the streamed answer, each one event's data.
inline std::vector<std::string> echoed_frames() {
  return {
      R"({"type":"response.created","sequence_number":0,"response":)" + echoed_response("in_progress", "[]") + "}",
      R"({"type":"response.in_progress","sequence_number":1,"response":)" + echoed_response("in_progress", "[]") +
          "}",
      R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"msg_1","output_index":0,)"
      R"("content_index":0,"delta":"Use `token = t.next()`","logprobs":[{"token":"Use","logprob":-0.1}]})",
      R"({"type":"response.completed","sequence_number":3,"response":)" +
          echoed_response("completed", kEchoedOutput) + "}",
  };
}

// The SSE body of `frames`, each an event of its type.
inline std::string echoed_stream(const std::vector<std::string>& frames) {
  std::string body;
  for (const std::string& f : frames) body += "event: e\ndata: " + f + "\n\n";
  return body;
}

// `text` with each secret as capture must store it.
inline std::string without_echoed_secrets(std::string text) {
  for (std::string_view secret : kEchoedSecrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

}  // namespace testing_support
