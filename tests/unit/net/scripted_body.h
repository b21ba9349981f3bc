#pragma once
// A request body whose pieces and ending follow a script, for the readers of
// request bodies: each read takes what is left of the next piece (at most
// what the reader asks for), then the body ends or breaks off.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http/request.h"

namespace testing_support {

using server::http::BodyError;

class ScriptedBody final : public server::http::BodySource {
 public:
  ScriptedBody(std::vector<std::string> pieces, std::optional<BodyError> end,
               std::optional<std::uint64_t> declared = std::nullopt)
      : pieces_(std::move(pieces)), end_(end), declared_(declared) {}

  // server::http::BodySource
  boost::asio::awaitable<common::Expected<std::size_t, BodyError>> read_some(std::string& out,
                                                                             std::size_t max) override {
    if (next_ == pieces_.size()) {
      if (end_) co_return common::unexpected(*end_);
      co_return std::size_t{0};
    }
    std::string& piece = pieces_[next_];
    std::size_t n = std::min(max, piece.size());
    out.append(piece, 0, n);
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    co_return n;
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  void limit(std::uint64_t) override {}
  std::optional<BodyError> hold(std::uint64_t total) override {
    if (total > budget_) return BodyError::busy;
    if (holds_ != nullptr) holds_->push_back(total);
    return std::nullopt;
  }

  std::shared_ptr<server::http::RequestAccount> account() override { return nullptr; }

  // What the handler holds may not pass `budget`; each charge taken is
  // added to `holds`.
  ScriptedBody& charging(std::uint64_t budget, std::vector<std::uint64_t>* holds) {
    budget_ = budget;
    holds_ = holds;
    return *this;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::optional<BodyError> end_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t budget_ = UINT64_MAX;
  std::vector<std::uint64_t>* holds_ = nullptr;
};

}  // namespace testing_support
