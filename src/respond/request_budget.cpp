#include "respond/request_budget.h"

#include <algorithm>

#include "encode/compact_json.h"
#include "respond/respond.h"

namespace respond {

bool RequestBudget::charge(std::uint64_t bytes) {
  if (bytes > UINT64_MAX - held_) return false;
  if (body_ != nullptr && body_->derive(held_ + bytes)) return false;
  held_ += bytes;
  return true;
}

void RequestBudget::refund(std::uint64_t bytes) {
  held_ -= std::min(bytes, held_);
  if (body_ != nullptr) (void)body_->derive(held_);
}

std::uint64_t body_argument_bytes(std::string_view body) {
  constexpr std::uint64_t kOtherMembers = 64 * 1024;
  return jsonio::string_bytes(body.size()) + jsonio::string_bytes(encode::json_string_size(body) + kOtherMembers);
}

errors::PublicError over_budget_error() { return *body_refusal(server::http::BodyError::busy); }

}  // namespace respond
