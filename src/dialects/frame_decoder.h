#pragma once
// The frame decoder of one attempt, its framing chosen by the dialect: SSE for
// the four SSE dialects, AWS event-stream for Bedrock, none for the decision
// dialect (which never streams).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "dialects/dialect.h"
#include "eventstream/decoder.h"
#include "sse/decoder.h"

namespace dialects {

inline constexpr std::string_view kDecisionModelsDoNotStream = "decision models do not stream";

class FrameDecoder {
 public:
  explicit FrameDecoder(Dialect dialect);

  // Raises the SSE event limit (rungs with inline image output); no effect on
  // the other framings.
  void set_event_limit(std::uint64_t limit);

  common::Expected<std::vector<sse::SseEvent>, std::string> feed(std::string_view bytes);
  common::Expected<std::optional<sse::SseEvent>, std::string> finish();

 private:
  std::variant<std::monostate, sse::SseDecoder, eventstream::EventStreamDecoder> kind_;
};

}  // namespace dialects
