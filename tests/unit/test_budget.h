#pragma once
// A budget for tests that records what is charged, refusing past `limit`.

#include <algorithm>
#include <cstdint>

#include "jsonio/budget.h"

namespace testing_support {

class TestBudget final : public jsonio::Budget {
 public:
  explicit TestBudget(std::uint64_t limit = UINT64_MAX) : limit_(limit) {}
  bool charge(std::uint64_t bytes) override {
    if (bytes > limit_ - held_) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void refund(std::uint64_t bytes) override { held_ -= bytes; }
  void end_reservation() override {}  // sets nothing aside
  std::uint64_t held() const { return held_; }
  std::uint64_t peak() const { return peak_; }

 private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
};

}  // namespace testing_support
