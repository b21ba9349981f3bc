// Writing a typical capture record (a chat request with a few messages, a
// streamed response of 60 frames, reasoning, tool calls, metrics) through the
// bounded record writer, beside the plain JSON writer on the same record as
// one JSON value, in the same run: track the ratio. And the stored answer's
// rule per MB of answer (a stream of 4-character deltas, a whole URL-dense
// answer) for a request that held a credential, beside the same answer
// decoded for a request that held none, which the rule leaves alone.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "capture/budget/encode/limited.h"
#include "capture/record/record.h"
#include "capture/relay/relay.h"
#include "capture/response/wire.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

capture::record::Record typical_record() {
  capture::record::Record r;
  r.request.request_id = "req_0123456789abcdef0123456789abcdef";
  r.request.scope = {"org_0123456789", "ident_0123456789", "app_0123456789"};
  r.request.protocol = capture::record::Protocol::chat_completions;
  r.request.model_id = "gpt-4o-mini";
  boost::json::array messages;
  for (int i = 0; i < 6; ++i) {
    messages.push_back(boost::json::object{
        {"role", i % 2 ? "assistant" : "user"},
        {"content", "Tell me about the quick brown fox that jumps over the lazy dog, number " + std::to_string(i) +
                        ".\nIt should be \"detailed\" and précis."}});
  }
  r.request.context = std::make_shared<const boost::json::value>(boost::json::object{
      {"schema_version", 1},
      {"request", boost::json::object{{"model", "gpt-4o-mini"}, {"messages", messages}, {"temperature", 0.7},
                                      {"stream", true}}}});
  std::string body;
  body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
          "\n\n";
  for (int i = 0; i < 60; ++i) {
    body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":" word )" +
            std::to_string(i) + R"( é"},"finish_reason":null}]})" "\n\n";
  }
  body += "data: [DONE]\n\n";
  capture::response::WireResponse wire;
  wire.body = body;
  wire.sse = true;
  wire.status = 200;
  wire.maximum = UINT64_MAX;
  r.response = std::move(wire).decode();
  r.provider_reasoning = std::string(2000, 'r');
  r.provider_tool_calls_json =
      R"([{"call_id":"call_1","name":"lookup","raw_arguments":"{\"q\":\"fox\"}","namespace":null,"caller":null,"custom":false,"provider_item_id":null,"provider_status":"completed"}])";
  r.deployment_id = "dep-eu-1";
  capture::metrics::Metrics m;
  m.started_at = 1700000000.125;
  m.first_token_at = 1700000000.5;
  m.terminal_at = 1700000002.0;
  m.duration_ms = 1875.0;
  events::Usage usage;
  usage.input_tokens = 1234;
  usage.output_tokens = 61;
  usage.cached_input_tokens = 1024;
  usage.reasoning_tokens = 0;
  m.usage = usage;
  m.usage_complete = true;
  r.metrics = m;
  r.captured_at = 1700000000.0;
  return r;
}

const capture::record::Record& record() {
  static const capture::record::Record r = typical_record();
  return r;
}

std::string written() {
  capture::budget::encode::Limited out(UINT64_MAX);
  (void)record().serialize_update(out, false);
  return out.take();
}

void BM_Project_WriteCaptureRecord(benchmark::State& state) {
  const capture::record::Record& r = record();
  std::size_t bytes = 0;
  for (auto _ : state) {
    capture::budget::encode::Limited out(16 * 1024 * 1024);
    auto result = r.serialize_update(out, false);
    benchmark::DoNotOptimize(result);
    bytes = out.size();
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Project_WriteCaptureRecord);

// The same record as one JSON value, written by the plain writer.
void BM_Baseline_CompactJsonOfRecordValue(benchmark::State& state) {
  boost::json::value v = *jsonio::parse(written());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = jsonio::compact_json(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Baseline_CompactJsonOfRecordValue);

void BM_Project_ResponseJsonBytes(benchmark::State& state) {
  const capture::record::Record& r = record();
  for (auto _ : state) benchmark::DoNotOptimize(r.response->json_bytes());
}
BENCHMARK(BM_Project_ResponseJsonBytes);

void BM_Project_DecodeSseResponse(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 60; ++i) {
    body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":" word"}}]})"
            "\n\n";
  }
  for (auto _ : state) {
    capture::response::WireResponse wire;
    wire.body = body;
    wire.sse = true;
    wire.status = 200;
    wire.maximum = UINT64_MAX;
    benchmark::DoNotOptimize(std::move(wire).decode());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Project_DecodeSseResponse);

// About 1 MiB of answer the model wrote: code with example credentials and
// links, and the credential the user pasted, repeated now and then.
std::string answer_text() {
  const std::string line =
      "conn = connect('postgres://postgres:postgres@localhost:5432/app')  # see "
      "https://docs.example.com/guide?key=YOUR_API_KEY&page=2#setup\n";
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += line;
    if (i % 64 == 0) text += "You gave postgres://admin:S1ZpwQ7vXk@db.internal:5432/prod\n";
  }
  return text;
}

const std::string& streamed_answer() {
  static const std::string body = [] {
    const std::string text = answer_text();
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 4) {
      std::string piece;
      jsonio::append_json_string(piece, text.substr(at, 4));
      out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
             R"("choices":[{"index":0,"delta":{"content":)" + piece + R"(},"finish_reason":null}]})" "\n\n";
    }
    return out + "data: [DONE]\n\n";
  }();
  return body;
}

const std::string& whole_answer() {
  static const std::string body = [] {
    std::string content;
    jsonio::append_json_string(content, answer_text());
    return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m","choices":[)"
           R"({"index":0,"message":{"role":"assistant","content":)" + content + R"(},"finish_reason":"stop"}]})";
  }();
  return body;
}

// The values removed from a request whose user pasted a connection string.
const capture::relay::Secrets& request_secrets() {
  static const capture::relay::Secrets secrets = [] {
    capture::relay::Secrets removed;
    capture::relay::storable_context(
        *jsonio::parse(R"({"schema_version":1,"request":{"messages":[{"role":"user","content":)"
                       R"("why does postgres://admin:S1ZpwQ7vXk@db.internal:5432/prod refuse me?"}]}})"),
        removed);
    return removed;
  }();
  return secrets;
}

void decode_answer(benchmark::State& state, const std::string& body, bool sse, const capture::relay::Secrets& secrets) {
  for (auto _ : state) {
    capture::response::WireResponse wire;
    wire.body = body;
    wire.sse = sse;
    wire.status = 200;
    wire.maximum = UINT64_MAX;
    benchmark::DoNotOptimize(std::move(wire).decode(secrets));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Baseline_StoredStream(benchmark::State& state) {
  decode_answer(state, streamed_answer(), true, capture::relay::Secrets{});
}
BENCHMARK(BM_Baseline_StoredStream)->Unit(benchmark::kMillisecond);

void BM_Project_StoredStream_RequestSecrets(benchmark::State& state) {
  decode_answer(state, streamed_answer(), true, request_secrets());
}
BENCHMARK(BM_Project_StoredStream_RequestSecrets)->Unit(benchmark::kMillisecond);

void BM_Baseline_StoredWhole(benchmark::State& state) {
  decode_answer(state, whole_answer(), false, capture::relay::Secrets{});
}
BENCHMARK(BM_Baseline_StoredWhole)->Unit(benchmark::kMillisecond);

void BM_Project_StoredWhole_RequestSecrets(benchmark::State& state) {
  decode_answer(state, whole_answer(), false, request_secrets());
}
BENCHMARK(BM_Project_StoredWhole_RequestSecrets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
