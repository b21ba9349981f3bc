#pragma once
// A text frame as the body of its in-process request, held as an HTTP body
// is: its text counted against the process's request-body bytes from the
// moment the session takes it, so that what the frame's request derives
// from it (the frame's parse, then the route's own copies) is charged
// beside it, on the same account as a body read off a connection's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "route_responses_ws/pending.h"
#include "server/http/limits.h"
#include "server/http/request.h"

namespace route_responses_ws {

class FrameBody final : public server::http::BodySource {
 public:
  // `process` is the process's count of request-body bytes (none: nothing
  // is bounded). `refused()` tells whether the text could be counted.
  FrameBody(std::string text, const std::shared_ptr<server::http::BodyBytes>& process);
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;

  // `busy` when the frame's text did not fit the process's count: nothing
  // may be made from it.
  std::optional<server::http::BodyError> refused() const { return refused_; }
  std::string_view text() const { return text_; }
  // The body becomes `text` (the frame rewritten for the route), counted in
  // place of the frame's. `busy` when it does not fit, the body unchanged.
  std::optional<server::http::BodyError> replace(std::string text);

  // server::http::BodySource. A read charges the copy it fills beside the
  // text; once the whole text was read, the copy alone is counted.
  boost::asio::awaitable<common::Expected<std::size_t, server::http::BodyError>> read_some(std::string& out,
                                                                                          std::size_t max) override;
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
  // The frame is whole already: its size was bounded as it arrived.
  void limit(std::uint64_t) override {}
  std::optional<server::http::BodyError> hold(std::uint64_t total) override;
  std::shared_ptr<server::http::RequestAccount> account() override;

 private:
  std::optional<server::http::BodyError> hold_text(std::uint64_t copy);

  std::string text_;
  std::size_t taken_ = 0;
  // The room of the reader's copy, charged beside the text.
  std::uint64_t copy_ = 0;
  std::uint64_t connection_held_ = 0;
  std::optional<server::http::BodyBounds> bounds_;
  std::optional<server::http::BodyError> refused_;
};

// Frames waiting behind a request in flight count against the same bound as
// the frame being served, so that sessions cannot hold queued texts beside
// everything the bound refuses.
class FrameQueueBudget final : public QueueBudget {
 public:
  // `process`: as for `FrameBody`.
  explicit FrameQueueBudget(std::shared_ptr<server::http::BodyBytes> process) : process_(std::move(process)) {}
  std::unique_ptr<QueuedCharge> charge(std::size_t bytes) override;

 private:
  std::shared_ptr<server::http::BodyBytes> process_;
};

}  // namespace route_responses_ws
