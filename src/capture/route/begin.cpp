// The port's steps before the ladder runs; plain C++, so they sit in the
// core beside the collector they ask.
#include "capture/collector/collector.h"
#include "capture/logprobs/buffer.h"
#include "capture/plain_port.h"

namespace capture {

std::optional<std::string> session_id(const std::vector<std::string_view>& values) {
  return collector::session_id(values);
}

bool wants_logprobs(collector::Collector* collector, std::string_view request_id,
                    const std::function<bool()>& route_may_inject) {
  return collector != nullptr && collector->configuration().capture_logprobs && route_may_inject() &&
         collector->wants_logprobs(request_id);
}

std::unique_ptr<dialects::ChatLogprobRetention> chat_logprob_retention() {
  return std::make_unique<logprobs::ChatProbabilities>(std::make_shared<logprobs::Buffer>());
}

}  // namespace capture
