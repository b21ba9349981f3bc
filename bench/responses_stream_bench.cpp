// The OpenAI Responses stream: SSE decoding and normalizing of a long stream
// (a message of many text deltas, then a function call streamed in
// fragments) beside a Boost.JSON parse of the same frames.

#include "stream_bench.h"

namespace {

// Returns the full SSE text and appends each event's JSON to datas in the same order, so both
// benchmarks work on identical payloads: kFrames text deltas, 200 argument deltas and five other
// events.
std::string responses_body(std::vector<std::string>& datas) {
  std::string body;
  auto add = [&](std::string event, std::string data) {
    // The body must copy data before the next line moves it away.
    body += "event: " + event + "\ndata: " + data + "\n\n";
    datas.push_back(std::move(data));
  };
  add("response.created",
      R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_0123456789abcdef","object":"response","created_at":1700000000,"status":"in_progress","model":"gpt-5-mini","output":[]}})");
  add("response.output_item.added",
      R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"msg_0123456789abcdef","type":"message","status":"in_progress","content":[],"role":"assistant"}})");
  for (std::size_t i = 0; i < stream_bench::kFrames; ++i) {
    // Sequence numbers 0 and 1 went to the two events above, so the first delta (i = 0) carries 2.
    // The index also ends the delta text, which makes each one different.
    add("response.output_text.delta",
        R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 2) +
            R"(,"item_id":"msg_0123456789abcdef","output_index":0,"content_index":0,"delta":" the quick brown fox \u00e9 )" +
            std::to_string(i) + R"(","logprobs":[],"obfuscation":"AbCdEfGh"})");
  }
  add("response.output_item.done",
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_0123456789abcdef","type":"message","status":"completed","content":[{"type":"output_text","annotations":[],"text":"..."}],"role":"assistant"}})");
  add("response.output_item.added",
      R"({"type":"response.output_item.added","output_index":1,"item":{"id":"fc_0123456789abcdef","type":"function_call","status":"in_progress","arguments":"","call_id":"call_0123456789","name":"lookup"}})");
  std::string arguments;
  for (int i = 0; i < 200; ++i) {
    // The quotes are escaped because the fragment is pasted inside a JSON string. Once decoded,
    // the 200 pieces join into one object, {"q":"fox fox ... fox"}: the first opens it, the last
    // closes it, and each adds one word.
    const std::string fragment = i == 0 ? R"({\"q\":\"fox)" : (i == 199 ? R"( fox\"})" : " fox");
    arguments += i == 0 ? R"({"q":"fox)" : (i == 199 ? R"( fox"})" : " fox");
    add("response.function_call_arguments.delta",
        R"({"type":"response.function_call_arguments.delta","output_index":1,"item_id":"fc_0123456789abcdef","delta":")" +
            fragment + R"("})");
  }
  add("response.completed",
      R"({"type":"response.completed","response":{"id":"resp_0123456789abcdef","status":"completed","service_tier":"default","usage":{"input_tokens":1234,"input_tokens_details":{"cached_tokens":1024},"output_tokens":4000,"output_tokens_details":{"reasoning_tokens":512},"total_tokens":5234}}})");
  return body;
}

// Must stay above g_body, whose initializer fills it; within one source file, globals are
// initialized in order of declaration.
std::vector<std::string> g_datas;
const std::string g_body = responses_body(g_datas);

void BM_Project_ResponsesStream(benchmark::State& state) {
  stream_bench::decode_and_normalize(state, dialects::Dialect::openai_responses, g_body);
}
BENCHMARK(BM_Project_ResponsesStream);

void BM_Baseline_ResponsesBoostJsonParse(benchmark::State& state) {
  // Passes the size of the whole stream, event names and framing included, though only the JSON
  // payloads are handed over for parsing.
  stream_bench::parse_only(state, g_datas, g_body.size());
}
BENCHMARK(BM_Baseline_ResponsesBoostJsonParse);

}  // namespace

BENCHMARK_MAIN();
