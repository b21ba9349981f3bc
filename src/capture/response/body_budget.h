#pragma once
// The collector's memory budget for response bodies teed into memory: a byte
// total reserved by compare-and-swap, and a counting semaphore of permits
// that the run time provides (taps wait on it asynchronously).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/spill/read_back.h"

namespace capture::response {

// The permit side of the budget; the run time implements it with its
// asynchronous semaphore.
class BodyPermits {
 public:
  virtual ~BodyPermits() = default;
  virtual void release(std::uint32_t count) = 0;
};

struct BodyBudget {
  std::atomic<std::uint64_t> bytes{0};
  std::shared_ptr<BodyPermits> permits;  // absent: no permits are handed out

  // Adds `n` unless the total would overflow or pass `ceiling`.
  bool reserve(std::uint64_t n, std::uint64_t ceiling);
  void give_back(std::uint64_t n);
};

// A finished body's claim on the budget; releasing it returns both parts.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(std::shared_ptr<BodyBudget> budget, std::uint64_t charged,
             std::optional<std::uint32_t> permit)
      : budget_(std::move(budget)), charged_(charged), permit_(permit) {}
  BodyCharge(BodyCharge&& other) noexcept { *this = std::move(other); }
  BodyCharge& operator=(BodyCharge&& other) noexcept;
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  ~BodyCharge() { release(); }

  std::uint64_t charged() const { return charged_; }
  const std::shared_ptr<BodyBudget>& budget() const { return budget_; }
  std::optional<std::uint32_t> permit() const { return permit_; }
  void release();

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t charged_ = 0;
  std::optional<std::uint32_t> permit_;
};

// The body budget as the room a spilled whole answer is read back in: the
// read counts beside the bodies teed into memory, under the same ceiling
// (`maximum_pending_bytes`).
class BodyReadBack final : public spill::ReadBackRoom {
 public:
  BodyReadBack(std::shared_ptr<BodyBudget> budget, std::uint64_t ceiling)
      : budget_(std::move(budget)), ceiling_(ceiling) {}

  bool charge(std::uint64_t bytes) override { return budget_->reserve(bytes, ceiling_); }
  void refund(std::uint64_t bytes) override { budget_->give_back(bytes); }
  void end_reservation() override {}
  std::uint64_t ceiling() const override { return ceiling_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t ceiling_;
};

}  // namespace capture::response
