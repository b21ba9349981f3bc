// The Responses SSE encoder over a long event stream, beside the time the
// JSON writer alone takes to write the same frame payloads (already built as
// values) in the same run: track the ratio.

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "encode_responses/sse_encoder.h"
#include "events/event.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

using events::Event;

// Reasoning summary text, then answer text, a tool call whose arguments
// stream in fragments, usage and the terminal.
std::vector<Event> long_stream() {
  std::vector<Event> events;
  for (int i = 0; i < 300; ++i) events.push_back(Event::ReasoningSummaryDelta{0, 0, "rs_1", "considering the \"case\" "});
  for (int i = 0; i < 2000; ++i) events.push_back(Event::TextDelta{" the quick brown fox \"jumps\"\n"});
  events.push_back(Event::ToolCallStarted{1, "call_1", "lookup", false, std::nullopt, std::nullopt});
  std::string arguments;
  for (int i = 0; i < 200; ++i) {
    std::string fragment = i == 0 ? "{\"k\":\"" : "value é ";
    arguments += fragment;
    events.push_back(Event::ToolArgumentsDelta{1, fragment});
  }
  events.push_back(Event::ToolArgumentsDelta{1, "\"}"});
  arguments += "\"}";
  events::CompletedToolCall call;
  call.id = "call_1";
  call.name = "lookup";
  call.arguments = arguments;
  events.push_back(Event::ToolCallCompleted{1, call});
  events::Usage usage;
  usage.input_tokens = 1200;
  usage.output_tokens = 900;
  events.push_back(Event::Usage{usage});
  events.push_back(Event::Completed{});
  return events;
}

const std::vector<Event>& stream() {
  static const std::vector<Event> events = long_stream();
  return events;
}

std::vector<std::string> responses_frames() {
  encode_responses::ResponsesSseEncoder enc("req-1", "gpt-4o-mini", 1700000000, {});
  auto opened = enc.start();
  if (!opened) return {};
  std::vector<std::string> frames = std::move(*opened);
  for (const Event& e : stream()) {
    auto fed = enc.feed(e);
    if (!fed) return {};  // the benchmarks skip an empty result
    for (std::string& f : *fed) frames.push_back(std::move(f));
  }
  return frames;
}

struct Payload {
  std::string type;
  boost::json::value data;
};

// The frame types and data objects: what the writer alone writes.
std::vector<Payload> payloads(const std::vector<std::string>& frames) {
  std::vector<Payload> out;
  for (const std::string& f : frames) {
    const std::size_t line = f.find('\n');
    out.push_back({f.substr(7, line - 7), *jsonio::parse(std::string_view(f).substr(line + 7))});
  }
  return out;
}

std::size_t total_bytes(const std::vector<std::string>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

void BM_Project_ResponsesEncodeStream(benchmark::State& state) {
  if (responses_frames().empty()) return state.SkipWithError("the Responses encoder refused the stream");
  for (auto _ : state) benchmark::DoNotOptimize(responses_frames());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(responses_frames())));
}
BENCHMARK(BM_Project_ResponsesEncodeStream);

void BM_Baseline_ResponsesWriterOnly(benchmark::State& state) {
  const auto values = payloads(responses_frames());
  for (auto _ : state) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& v : values) {
      std::string frame = "event: " + v.type + "\ndata: ";
      jsonio::append_compact_json(frame, v.data);
      frame += "\n\n";
      out.push_back(std::move(frame));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(responses_frames())));
}
BENCHMARK(BM_Baseline_ResponsesWriterOnly);

}  // namespace

BENCHMARK_MAIN();
