#pragma once
// What a request derives from its body and from the replies made for it
// (the parsed admission and its rungs' payloads, the bytes sent upstream, a
// provider's reply parsed for it) is charged, before it is made, to the
// bound its body is held within: one budget per handler, whose charges go
// when the handler is done with the body.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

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

// A control-plane argument that carries the request's key and body as its
// first members, then the members of the object `after`: written straight
// from the body's text, so that the body is copied once, into the text.
std::string body_argument(std::string_view raw_key, std::string_view body, const boost::json::value& after);
// What building such an argument holds: its text, with the key and the body
// escaped in it beside the other members, which are taken from `headers`.
std::uint64_t body_argument_bytes(std::string_view raw_key, std::string_view body,
                                  const server::http::Headers& headers);

// The answer to a copy that cannot be charged: 503 "gateway_unavailable",
// as a body past the budget gets.
errors::PublicError over_budget_error();

}  // namespace respond
