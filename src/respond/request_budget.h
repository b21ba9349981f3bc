#pragma once
// What a request derives from its body and from the replies made for it
// (the parsed admission and its rungs' payloads, the bytes sent upstream, a
// provider's reply parsed for it) is charged, before it is made, to the
// request's memory account, which its body's reader opened: one budget per
// request, held by whatever keeps its copies (the handler, a stream's task).
// What the budget holds when it goes is given back then; the account counts
// against the process's bound until its last holder lets go.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "errors/public_error.h"
#include "jsonio/budget.h"
#include "server/http/limits.h"
#include "server/http/request.h"

namespace respond {

class RequestBudget final : public jsonio::Budget {
 public:
  // None: nothing is bounded.
  explicit RequestBudget(std::shared_ptr<server::http::RequestAccount> account) : account_(std::move(account)) {}
  // The account of `body` (none: nothing is bounded).
  explicit RequestBudget(server::http::BodySource* body)
      : RequestBudget(body != nullptr ? body->account() : nullptr) {}
  ~RequestBudget() override;
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // jsonio::Budget
  bool charge(std::uint64_t bytes) override;
  void refund(std::uint64_t bytes) override;

  // Sets aside `bytes` for the work ahead, which later charges draw from
  // first; false when the process cannot take it, nothing changed.
  bool reserve(std::uint64_t bytes);
  // The work the reservation was for is done.
  void end_reservation() override;

  std::uint64_t held() const { return held_; }
  // The account charged (none: nothing is bounded).
  server::http::RequestAccount* account() const { return account_.get(); }
  const std::shared_ptr<server::http::RequestAccount>& shared_account() const { return account_; }

 private:
  std::shared_ptr<server::http::RequestAccount> account_;
  std::uint64_t held_ = 0;
};

// How a body goes into a control-plane argument. The interpreter holds a
// text at the width of its widest character (1, 2 or 4 bytes a character),
// so one emoji in a long ASCII body would make its copy four times the
// body: such a body goes with its non-ASCII characters escaped in its own
// JSON, which reads back as the same values and is one byte a character.
// A body mostly of wide characters is smaller as it is, and goes unchanged,
// and so does a small body (below what escaping would save worth having).
struct BodyForm {
  bool escaped = false;
  // The body as a JSON string in the argument's text.
  std::uint64_t text_bytes = 0;
  // Its characters, and the bytes the interpreter holds for each of the
  // argument's characters.
  std::uint64_t chars = 0;
  std::uint64_t width = 1;
};
// The body as written, unescaped.
BodyForm written_form(std::string_view body);
// The form of a body taken to be JSON, judged by its characters alone: what
// a reservation made before the body is judged sets aside.
BodyForm json_body_form(std::string_view body);
// The form the body goes in: escaped only when that pays and the body is
// valid JSON (checked without a tree), whose non-ASCII characters all lie
// inside strings and after no backslash. Any other text goes as written,
// so that escaping never changes what the host reads (a backslash before
// an escaped character would read as an escaped backslash).
BodyForm body_form(std::string_view body);

// A control-plane argument that carries the request's key and body as its
// first members, then the members of the object `after`: written straight
// from the body's text (in `form`, the body's `body_form` or
// `written_form`), so that the body is copied once, into the text.
std::string body_argument(std::string_view raw_key, std::string_view body, const BodyForm& form,
                          const boost::json::value& after);
// What building and handing on such an argument holds: its text, with the
// key and the body in `form` beside the other members, which are taken
// from `headers`, and the interpreter's copy of that text.
std::uint64_t body_argument_bytes(std::string_view raw_key, const BodyForm& form,
                                  const server::http::Headers& headers);

// The answer to a copy that cannot be charged: 503 "gateway_unavailable",
// as a body past the budget gets.
errors::PublicError over_budget_error();

}  // namespace respond
