#pragma once
// What a parsed value, and every other copy made from bytes the gateway did
// not write, is charged to before it is allocated. The tree built from a
// text can be many times the text (a `[[0],…]` is about 40 times), so a
// reader that builds one charges an estimate of what it holds as it goes,
// and stops with an over-budget fault when the charge is refused.

#include <cstdint>
#include <string_view>

namespace jsonio {

// A budget shared by the copies of one request or one provider reply.
class Budget {
 public:
  virtual ~Budget() = default;
  // Adds `bytes` to what is held; false when that would pass the budget,
  // nothing charged.
  virtual bool charge(std::uint64_t bytes) = 0;
  // Gives back `bytes` charged before.
  virtual void refund(std::uint64_t bytes) = 0;
  // The work room was set aside for is done: from now on only what is
  // charged counts (a budget that sets nothing aside has nothing to do).
  virtual void end_reservation() = 0;
};

// One copy's claim on a budget: raised before the memory it covers is
// allocated, given back when the claim ends unless it was kept (its bytes
// then stay charged until the budget's owner lets go of everything). A
// claim without a budget covers anything.
class Claim {
 public:
  explicit Claim(Budget* budget = nullptr) : budget_(budget) {}
  ~Claim() {
    if (budget_ != nullptr && held_ > 0) budget_->refund(held_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // The claim becomes `total` bytes, up or down; false when more would pass
  // the budget, the claim unchanged.
  bool cover(std::uint64_t total) {
    if (budget_ == nullptr) {
      held_ = total;
      return true;
    }
    if (total > held_) {
      if (!budget_->charge(total - held_)) return false;
    } else if (total < held_) {
      budget_->refund(held_ - total);
    }
    held_ = total;
    return true;
  }
  // Adds `bytes` to the claim.
  bool add(std::uint64_t bytes) { return bytes <= UINT64_MAX - held_ && cover(held_ + bytes); }
  std::uint64_t held() const { return held_; }
  // Leaves the bytes charged after the claim ends: they are given back
  // with the rest of the budget's charges (a request's, when it is done).
  void keep() { held_ = 0; }

 private:
  Budget* budget_;
  std::uint64_t held_ = 0;
};

// What the allocator holds for `bytes` asked of it: its chunk header and
// its rounding to 16 bytes, at least its smallest chunk.
constexpr std::uint64_t allocation_bytes(std::uint64_t bytes) {
  const std::uint64_t chunk = (bytes + 8 + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}

// What a string of capacity `capacity` holds (its terminating null included).
constexpr std::uint64_t string_bytes(std::uint64_t capacity) { return allocation_bytes(capacity + 1); }

}  // namespace jsonio
