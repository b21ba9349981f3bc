#pragma once
// Where an OpenAI-compatible stream's chat logprobs go when the attempt keeps
// them for capture instead of emitting them. Capture provides the
// implementation; the normalizer only hands each choice's values over.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "logprobs/types.h"

namespace dialects {

class ChatLogprobRetention {
 public:
  virtual ~ChatLogprobRetention() = default;
  // One chunk's choice: its "logprobs" member (nullptr when absent), its
  // index, and the delta's content and refusal texts. Never fails the stream.
  virtual void retain(const boost::json::value* logprobs, std::uint32_t choice_index,
                      std::string_view content, std::string_view refusal) = 0;
  // The relay moves out the deltas kept since its last call after every
  // chunk; the retention's own totals and truncated mark stay.
  virtual std::vector<logprobs::ChoiceLogprobsDelta> take_deltas() = 0;
  // Whether any value was dropped so far.
  virtual bool truncated() const = 0;
};

}  // namespace dialects
