#include "route_responses_ws/frame_body.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/string_room.h"
#include "jsonio/budget.h"

namespace route_responses_ws {

namespace net = boost::asio;
using server::http::BodyError;

namespace {

// The server's bound on what handlers hold in the process. A frame has no
// connection count of its own (the socket's message limit and the pending
// queue bound what one session holds) and no body time: it arrived whole.
server::http::ServerLimits frame_limits() {
  server::http::ServerLimits limits;
  limits.body_bytes_per_connection = std::numeric_limits<std::uint64_t>::max();
  return limits;
}

const server::http::ServerLimits kFrameLimits = frame_limits();

// A queued payload's charge: an account of its own, given back when the
// payload is taken off the queue.
class QueuedText final : public QueuedCharge {
 public:
  explicit QueuedText(std::shared_ptr<server::http::BodyBytes> process)
      : account_(kFrameLimits.body_bytes_per_process, std::move(process)) {}
  bool charge(std::uint64_t bytes) { return account_.charge(bytes); }

 private:
  server::http::RequestAccount account_;
};

}  // namespace

FrameBody::FrameBody(std::string text, const std::shared_ptr<server::http::BodyBytes>& process)
    : text_(std::move(text)) {
  if (!process) return;
  bounds_.emplace(kFrameLimits, connection_held_, process, std::chrono::steady_clock::now());
  refused_ = hold_text(0);
}

std::optional<BodyError> FrameBody::hold_text(std::uint64_t copy) {
  if (!bounds_) return std::nullopt;
  const std::uint64_t text = text_.empty() ? 0 : jsonio::string_bytes(text_.capacity());
  return bounds_->hold(text + copy);
}

std::optional<BodyError> FrameBody::replace(std::string text) {
  if (bounds_) {
    const std::uint64_t both = jsonio::string_bytes(text_.capacity()) + jsonio::string_bytes(text.capacity());
    if (auto refused = bounds_->hold(both)) return refused;
  }
  text_ = std::move(text);
  taken_ = 0;
  return hold_text(copy_);
}

net::awaitable<common::Expected<std::size_t, BodyError>> FrameBody::read_some(std::string& out, std::size_t max) {
  const std::size_t n = std::min(max, text_.size() - taken_);
  if (n == 0) co_return std::size_t{0};
  // The copy takes the rest of the text at once: one allocation, charged
  // before it is made.
  const std::size_t need = out.size() + (text_.size() - taken_);
  if (out.capacity() < need) {
    if (auto refused = hold_text(jsonio::string_bytes(need))) co_return common::unexpected(*refused);
    common::reserve_exactly(out, need);
    copy_ = jsonio::string_bytes(out.capacity());
  }
  out.append(text_, taken_, n);
  taken_ += n;
  if (taken_ == text_.size()) {
    // The reader holds the whole body now: the frame's text goes.
    std::string().swap(text_);
    taken_ = 0;
    (void)hold_text(copy_);
  }
  co_return n;
}

std::optional<BodyError> FrameBody::hold(std::uint64_t total) {
  return bounds_ ? bounds_->hold(total) : std::nullopt;
}

std::shared_ptr<server::http::RequestAccount> FrameBody::account() {
  return bounds_ ? bounds_->account() : nullptr;
}

std::unique_ptr<QueuedCharge> FrameQueueBudget::charge(std::size_t bytes) {
  if (!process_) return std::make_unique<QueuedCharge>();
  auto text = std::make_unique<QueuedText>(process_);
  if (!text->charge(jsonio::string_bytes(bytes))) return nullptr;
  return text;
}

}  // namespace route_responses_ws
