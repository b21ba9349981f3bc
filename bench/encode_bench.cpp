// The chat and messages stream encoders over a long event stream, beside the
// time the JSON writer alone takes to write the same frame payloads (already
// built as values) in the same run: track the ratio.

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "encode/chat_sse.h"
#include "encode_messages/sse_encoder.h"
#include "events/event.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

using events::Event;

// Text with a tool call in the middle whose arguments stream in fragments,
// then usage and the terminal: the shape of a typical long answer.
std::vector<Event> long_stream() {
  std::vector<Event> events;
  for (int i = 0; i < 2000; ++i) events.push_back(Event::TextDelta{" the quick brown fox \"jumps\"\n"});
  events.push_back(Event::ToolCallStarted{0, "call_1", "lookup", false, std::nullopt, std::nullopt});
  std::string arguments;
  for (int i = 0; i < 200; ++i) {
    std::string fragment = i == 0 ? "{\"k\":\"" : "value é ";
    arguments += fragment;
    events.push_back(Event::ToolArgumentsDelta{0, fragment});
  }
  events.push_back(Event::ToolArgumentsDelta{0, "\"}"});
  arguments += "\"}";
  events::CompletedToolCall call;
  call.id = "call_1";
  call.name = "lookup";
  call.arguments = arguments;
  events.push_back(Event::ToolCallCompleted{0, call});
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

std::vector<std::string> chat_frames() {
  auto enc = encode::ChatSseEncoder::new_with_ignored("req-1", "gpt-4o-mini", 1700000000, true, {});
  std::vector<std::string> frames = *enc.start();
  for (const Event& e : stream()) {
    auto fed = enc.feed(e);
    if (!fed) return {};  // the benchmarks skip an empty result
    for (std::string& f : *fed) frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<std::string> messages_frames() {
  auto enc = encode_messages::MessagesSseEncoder::new_with_ignored("req-1", "claude", {});
  std::vector<std::string> frames = *enc.start();
  for (const Event& e : stream()) {
    auto fed = enc.feed(e);
    if (!fed) return {};  // the benchmarks skip an empty result
    for (std::string& f : *fed) frames.push_back(std::move(f));
  }
  return frames;
}

// The JSON payloads of the frames, as values: what the writer alone writes.
std::vector<boost::json::value> payloads(const std::vector<std::string>& frames) {
  std::vector<boost::json::value> out;
  for (const std::string& f : frames) {
    std::size_t at = f.find("data: ");
    std::string_view data = std::string_view(f).substr(at + 6);
    if (data.starts_with("[DONE]")) continue;
    out.push_back(*jsonio::parse(data));
  }
  return out;
}

std::size_t total_bytes(const std::vector<std::string>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

void BM_Project_ChatEncodeStream(benchmark::State& state) {
  if (chat_frames().empty()) return state.SkipWithError("the chat encoder refused the stream");
  for (auto _ : state) benchmark::DoNotOptimize(chat_frames());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(chat_frames())));
}
BENCHMARK(BM_Project_ChatEncodeStream);

void BM_Baseline_ChatWriterOnly(benchmark::State& state) {
  const auto values = payloads(chat_frames());
  for (auto _ : state) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& v : values) {
      std::string frame = "data: ";
      jsonio::append_compact_json(frame, v);
      frame += "\n\n";
      out.push_back(std::move(frame));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(chat_frames())));
}
BENCHMARK(BM_Baseline_ChatWriterOnly);

void BM_Project_MessagesEncodeStream(benchmark::State& state) {
  if (messages_frames().empty()) return state.SkipWithError("the messages encoder refused the stream");
  for (auto _ : state) benchmark::DoNotOptimize(messages_frames());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(messages_frames())));
}
BENCHMARK(BM_Project_MessagesEncodeStream);

void BM_Baseline_MessagesWriterOnly(benchmark::State& state) {
  const auto frames = messages_frames();
  std::vector<std::string> names;
  for (const auto& f : frames) names.push_back(f.substr(7, f.find('\n') - 7));
  const auto values = payloads(frames);
  for (auto _ : state) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::string frame = "event: " + names[i] + "\ndata: ";
      jsonio::append_compact_json(frame, values[i]);
      frame += "\n\n";
      out.push_back(std::move(frame));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(frames)));
}
BENCHMARK(BM_Baseline_MessagesWriterOnly);

}  // namespace

BENCHMARK_MAIN();
