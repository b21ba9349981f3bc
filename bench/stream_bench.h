/*
 * Builds two synthetic provider bodies, one of OpenAI-style chat chunks and one of Gemini-style
 * chunks, and holds the timing loops that consume them. Each builder returns the framed stream and
 * appends the bare JSON of its frames to `datas`, so one call prepares the input of both loops.
 * The throughput figures of the two loops compare only when parse_only is given the size of the
 * same body.
 */
#pragma once
// Long provider streams and the two measurements every stream benchmark
// takes: frame decoding plus normalizing, and a plain Boost.JSON parse of
// every frame's data (the baseline, measured in the same run).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "dialects/frame_decoder.h"
#include "dialects/normalizer.h"

namespace stream_bench {

// Counts only the plain text frames. Each builder adds its own closing frames, so `datas` grows by
// 2002 entries for the compatible body and 2001 for the Gemini one.
inline constexpr std::size_t kFrames = 2000;
inline constexpr std::size_t kChunkBytes = 4096;  // a typical socket read

inline std::string compatible_body(std::vector<std::string>& datas) {
  std::string body;
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::string data =
        R"({"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
        R"("delta":{"content":" the quick brown fox jumps \u00e9 )" + std::to_string(i) +
        R"("},"logprobs":null,"finish_reason":null}]})";
    // The frame is copied into the body first, because the next line moves `data` away.
    body += "data: " + data + "\n\n";
    datas.push_back(std::move(data));
  }
  std::string tail[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"fox\"}"}}]},"finish_reason":"tool_calls"}]})",
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":1234,"completion_tokens":4000,"total_tokens":5234}})",
  };
  for (auto& d : tail) {
    body += "data: " + d + "\n\n";
    datas.push_back(d);
  }
  // The end marker is not JSON, so it stays out of `datas`, where parse_only would throw on it.
  body += "data: [DONE]\n\n";
  return body;
}

// Frames here end in CRLF pairs and no end marker follows. Usage grows with the frames: i = 0
// gives 1 candidate token and a total of 813, i = 1999 gives 2000 and 2812.
inline std::string gemini_body(std::vector<std::string>& datas) {
  std::string body;
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::string data = R"({"candidates":[{"content":{"role":"model","parts":[{"text":" the quick brown fox )" +
                       std::to_string(i) +
                       R"("}]},"index":0}],"usageMetadata":{"promptTokenCount":812,"candidatesTokenCount":)" +
                       std::to_string(i + 1) + R"(,"totalTokenCount":)" + std::to_string(813 + i) +
                       R"(},"modelVersion":"gemini-2.5-flash"})";
    body += "data: " + data + "\r\n\r\n";
    datas.push_back(std::move(data));
  }
  std::string last =
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"."}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":812,"candidatesTokenCount":2001}})";
  body += "data: " + last + "\r\n\r\n";
  datas.push_back(std::move(last));
  return body;
}

inline void decode_and_normalize(benchmark::State& state, dialects::Dialect dialect, const std::string& body) {
  for (auto _ : state) {
    // Decoder and normalizer carry state from chunk to chunk, so each pass over the body needs a
    // new pair.
    dialects::FrameDecoder decoder(dialect);
    dialects::Normalizer normalizer(dialect, dialects::CallIds::without_request());
    std::size_t events = 0;
    // Cuts fall every 4096 bytes wherever the frames end, so a frame may be split across two
    // feeds. substr shortens the last piece.
    for (std::size_t at = 0; at < body.size(); at += kChunkBytes) {
      auto frames = decoder.feed(std::string_view(body).substr(at, kChunkBytes));
      for (const auto& frame : *frames) events += normalizer.feed(frame)->size();
    }
    // Finishing the decoder may give one more frame, which has to reach the normalizer before it
    // is told that the stream ended.
    if (auto last = decoder.finish(); *last) events += normalizer.feed(**last)->size();
    events += normalizer.on_stream_end()->size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

inline void parse_only(benchmark::State& state, const std::vector<std::string>& datas, std::size_t bytes) {
  for (auto _ : state) {
    std::size_t members = 0;
    for (const auto& d : datas) members += boost::json::parse(d).as_object().size();
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace stream_bench
