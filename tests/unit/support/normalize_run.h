#pragma once
// Runs provider byte chunks through the normalization fixture and gives its
// result as compact JSON text, for tables of (dialect, chunks) -> result.
#include <string>
#include <string_view>
#include <vector>

#include "dialects/normalizer.h"
#include "fixtures/normalize_stream.h"
#include "jsonio/compact_json.h"

namespace testing_support {

inline std::string normalize(dialects::Dialect dialect, const std::vector<std::string>& chunks) {
  return jsonio::compact_json(fixtures::normalize_chunks(dialect, chunks));
}

// One SSE event carrying `data`.
inline std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

inline std::string sse_body(const std::vector<std::string>& datas) {
  std::string body;
  for (const auto& d : datas) body += sse(d);
  return body;
}

// The result of the whole body, of the body split in two at every byte, and
// of the body fed byte by byte must all be the same.
inline std::string normalize_every_split(dialects::Dialect dialect, const std::string& body,
                                         std::string* mismatch) {
  const std::string whole = normalize(dialect, {body});
  for (std::size_t at = 0; at <= body.size(); ++at) {
    std::string got = normalize(dialect, {body.substr(0, at), body.substr(at)});
    if (got != whole) {
      *mismatch = "split at " + std::to_string(at) + ": " + got;
      return whole;
    }
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  std::string got = normalize(dialect, bytes);
  if (got != whole) *mismatch = "byte by byte: " + got;
  return whole;
}

}  // namespace testing_support

namespace dialects {

// Sets up feed state that the dialects of other files own, for stream-end
// tests.
struct NormalizerProbe {
  static ToolMap& tools(Normalizer& n) { return n.tools_; }
  static std::set<std::uint32_t>& anthropic_stopped(Normalizer& n) { return n.anthropic_stopped_blocks_; }
  static std::optional<std::string>& stop_reason(Normalizer& n) { return n.stop_reason_; }
  static bool& output_seen(Normalizer& n) { return n.output_seen_; }
  static bool& refusal_seen(Normalizer& n) { return n.refusal_seen_; }
  static bool& terminal_emitted(Normalizer& n) { return n.terminal_emitted_; }
  static std::optional<events::Usage>& usage(Normalizer& n) { return n.usage_; }
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>& summaries(Normalizer& n) {
    return n.summary_texts_;
  }
  static std::map<std::uint32_t, OpenAiHostedItem>& hosted(Normalizer& n) { return n.hosted_items_; }
};

}  // namespace dialects
