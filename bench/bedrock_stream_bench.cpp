// The Bedrock converse stream: AWS event-stream decoding (checksums
// included) and normalizing of a long stream beside a Boost.JSON parse of the
// same payloads.

#include "../tests/unit/support/eventstream_builder.h"
#include "stream_bench.h"

namespace {

std::string bedrock_body(std::vector<std::string>& datas) {
  std::string body;
  auto add = [&](std::string_view type, std::string data) {
    body += testing_support::bedrock_event(type, data);
    datas.push_back(std::move(data));
  };
  add("messageStart", R"({"p":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ","role":"assistant"})");
  for (int i = 0; i < 100; ++i) {
    add("contentBlockDelta",
        R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":" considering the fox )" + std::to_string(i) +
            R"("}},"p":"abcdefghijklmnopqrstu"})");
  }
  add("contentBlockStop", R"({"contentBlockIndex":0,"p":"abcdefghijklmnopqrstuvwxyzABCD"})");
  for (std::size_t i = 0; i < stream_bench::kFrames; ++i) {
    add("contentBlockDelta",
        R"({"contentBlockIndex":1,"delta":{"text":" the quick brown fox \u00e9 )" + std::to_string(i) +
            R"("},"p":"abcdefghijklmnopqrstuvwxyzABCDEFGH"})");
  }
  add("contentBlockStop", R"({"contentBlockIndex":1,"p":"abcdefghijklmnopqrstuvwxyzABCD"})");
  add("contentBlockStart",
      R"({"contentBlockIndex":2,"start":{"toolUse":{"toolUseId":"tooluse_AbCdEf0123456789","name":"lookup"}},"p":"abcdefghij"})");
  for (int i = 0; i < 200; ++i) {
    const std::string fragment = i == 0 ? R"({\"q\":\"fox)" : (i == 199 ? R"( fox\"})" : " fox");
    add("contentBlockDelta",
        R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":")" + fragment + R"("}},"p":"abcdefghijklmnop"})");
  }
  add("contentBlockStop", R"({"contentBlockIndex":2,"p":"abcdefghijklmnopqrstuvwxyzABCD"})");
  add("messageStop", R"({"stopReason":"tool_use","p":"abcdefghijklmnopqrstuvw"})");
  add("metadata",
      R"({"usage":{"inputTokens":1234,"outputTokens":4000,"totalTokens":6258,"cacheReadInputTokens":1024,"cacheWriteInputTokens":0},"metrics":{"latencyMs":4123},"p":"abcdefghijklm"})");
  return body;
}

std::vector<std::string> g_datas;
const std::string g_body = bedrock_body(g_datas);

void BM_Project_BedrockStream(benchmark::State& state) {
  stream_bench::decode_and_normalize(state, dialects::Dialect::bedrock_converse_stream, g_body);
}
BENCHMARK(BM_Project_BedrockStream);

void BM_Baseline_BedrockBoostJsonParse(benchmark::State& state) {
  stream_bench::parse_only(state, g_datas, g_body.size());
}
BENCHMARK(BM_Baseline_BedrockBoostJsonParse);

}  // namespace

BENCHMARK_MAIN();
