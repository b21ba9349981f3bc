/*
 * Keeps the total of bytes that response bodies hold in memory, and the movable claim that gives a
 * body's share back. The total is one atomic, changed by compare-and-swap loops; a claim returns
 * its bytes and permits together when released, destroyed or assigned over.
 */
#include "capture/response/body_budget.h"

namespace capture::response {

bool BodyBudget::reserve(std::uint64_t n, std::uint64_t ceiling) {
  std::uint64_t current = bytes.load(std::memory_order_relaxed);
  for (;;) {
    // The subtraction comes first, since current + n could wrap and pass under the ceiling.
    if (current > UINT64_MAX - n || current + n > ceiling) return false;
    if (bytes.compare_exchange_weak(current, current + n, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
}

void BodyBudget::give_back(std::uint64_t n) {
  std::uint64_t current = bytes.load(std::memory_order_relaxed);
  while (!bytes.compare_exchange_weak(current, current > n ? current - n : 0,
                                      std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

BodyCharge& BodyCharge::operator=(BodyCharge&& other) noexcept {
  if (this != &other) {
    // The claim already held goes back first, or its bytes would stay counted.
    release();
    budget_ = std::move(other.budget_);
    charged_ = other.charged_;
    permit_ = other.permit_;
    other.charged_ = 0;
    other.permit_.reset();
  }
  return *this;
}

void BodyCharge::release() {
  if (budget_) {
    budget_->give_back(charged_);
    if (permit_ && *permit_ != 0 && budget_->permits) budget_->permits->release(*permit_);
  }
  budget_.reset();
  charged_ = 0;
  permit_.reset();
}

}  // namespace capture::response
