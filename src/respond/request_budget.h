#pragma once
// What a request derives from its body and from the replies made for it
// (the parsed admission and its rungs' payloads, the bytes sent upstream, a
// provider's reply parsed for it) is charged, before it is made, to the
// bound its body is held within: one budget per handler, whose charges go
// when the handler is done with the body.

#include <cstdint>
#include <string_view>

#include "errors/public_error.h"
#include "jsonio/budget.h"
#include "server/http/request.h"

namespace respond {

class RequestBudget final : public jsonio::Budget {
 public:
  // `body` (none: nothing is bounded) outlives the budget.
  explicit RequestBudget(server::http::BodySource* body) : body_(body) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // jsonio::Budget
  bool charge(std::uint64_t bytes) override;
  void refund(std::uint64_t bytes) override;

  std::uint64_t held() const { return held_; }

 private:
  server::http::BodySource* body_;
  std::uint64_t held_ = 0;
};

// What building a control-plane argument that carries `body` as a JSON
// string holds: the body copied into the string, and the argument's text
// with the body escaped in it beside a few other members.
std::uint64_t body_argument_bytes(std::string_view body);

// The answer to a copy that cannot be charged: 503 "gateway_unavailable",
// as a body past the budget gets.
errors::PublicError over_budget_error();

}  // namespace respond
