#pragma once
// Chat logprobs kept for capture from an OpenAI-compatible stream: the
// normalizer hands each choice's logprobs to ChatProbabilities, which keeps
// only those that reproduce the chunk's text; the relay takes them out after
// every chunk and holds them until the winner's observer exists.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "dialects/chat_logprob_retention.h"
#include "logprobs/types.h"

namespace capture::logprobs {

using Delta = ::logprobs::ChoiceLogprobsDelta;
using Token = ::logprobs::TokenLogprob;

// The normalizer's retained deltas, at most 4 MiB of estimated bytes for the
// whole stream. `retained_bytes` and `truncated` are never reset.
struct Buffer {
  static constexpr std::uint64_t kCeiling = 4'194'304;

  std::vector<Delta> deltas;
  std::uint64_t retained_bytes = 0;
  bool truncated = false;

  void push(Delta delta);
  // Moves the deltas out, keeping the byte total and the truncated mark.
  std::vector<Delta> take_deltas();
};

// Whether the tokens, by raw bytes where they have them and by text
// otherwise, concatenate to exactly `text`. No list concatenates to nothing.
bool reproduces(const std::optional<std::vector<Token>>& tokens, std::string_view text);

// The retention the normalizer calls for each chat chunk choice; the relay
// shares the buffer.
class ChatProbabilities final : public dialects::ChatLogprobRetention {
 public:
  explicit ChatProbabilities(std::shared_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {}

  // dialects::ChatLogprobRetention
  void retain(const boost::json::value* logprobs, std::uint32_t choice_index, std::string_view content,
              std::string_view refusal) override;
  std::vector<Delta> take_deltas() override;
  bool truncated() const override;

 private:
  std::shared_ptr<Buffer> buffer_;
};

// The relay's holding list before the winner's observer exists: at most
// 64 KiB; the delta that would pass it and every later one are dropped.
struct Held {
  static constexpr std::uint64_t kCeiling = 65'536;

  std::vector<Delta> deltas;
  std::uint64_t retained_bytes = 0;
  bool truncated = false;

  void hold(Delta delta);
};

}  // namespace capture::logprobs
