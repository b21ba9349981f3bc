// The Anthropic messages stream: SSE decoding and normalizing of a long
// stream (thinking, many text deltas, a tool call streamed in fragments)
// beside a Boost.JSON parse of the same frames.

#include "stream_bench.h"

namespace {

std::string anthropic_body(std::vector<std::string>& datas) {
  std::string body;
  auto add = [&](std::string event, std::string data) {
    body += "event: " + event + "\ndata: " + data + "\n\n";
    datas.push_back(std::move(data));
  };
  add("message_start",
      R"({"type":"message_start","message":{"id":"msg_01AbCdEf0123456789","type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-5","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1234,"cache_creation_input_tokens":300,"cache_read_input_tokens":1024,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200},"output_tokens":1}}})");
  add("content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
  for (int i = 0; i < 100; ++i) {
    add("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":" considering the fox )" +
            std::to_string(i) + R"("}})");
  }
  add("content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCkgIARABGAIiQL0123456789abcdefABCDEF"}})");
  add("content_block_stop", R"({"type":"content_block_stop","index":0})");
  add("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  for (std::size_t i = 0; i < stream_bench::kFrames; ++i) {
    add("content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" the quick brown fox \u00e9 )" +
            std::to_string(i) + R"("}})");
    if (i % 200 == 0) add("ping", R"({"type": "ping"})");
  }
  add("content_block_stop", R"({"type":"content_block_stop","index":1})");
  add("content_block_start",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01AbCdEf","name":"lookup","input":{}}})");
  for (int i = 0; i < 200; ++i) {
    const std::string fragment = i == 0 ? R"({\"q\":\"fox)" : (i == 199 ? R"( fox\"})" : " fox");
    add("content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":")" +
            fragment + R"("}})");
  }
  add("content_block_stop", R"({"type":"content_block_stop","index":2})");
  add("message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":4000}})");
  add("message_stop", R"({"type":"message_stop"})");
  return body;
}

std::vector<std::string> g_datas;
const std::string g_body = anthropic_body(g_datas);

void BM_Project_AnthropicStream(benchmark::State& state) {
  stream_bench::decode_and_normalize(state, dialects::Dialect::anthropic_messages, g_body);
}
BENCHMARK(BM_Project_AnthropicStream);

void BM_Baseline_AnthropicBoostJsonParse(benchmark::State& state) {
  stream_bench::parse_only(state, g_datas, g_body.size());
}
BENCHMARK(BM_Baseline_AnthropicBoostJsonParse);

}  // namespace

BENCHMARK_MAIN();
