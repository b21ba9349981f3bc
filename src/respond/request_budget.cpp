#include "respond/request_budget.h"

#include <algorithm>

#include "jsonio/compact_json.h"
#include "respond/respond.h"

namespace respond {

RequestBudget::~RequestBudget() {
  if (account_ == nullptr) return;
  account_->refund(held_);
  account_->end_reservation();
}

bool RequestBudget::charge(std::uint64_t bytes) {
  if (bytes > UINT64_MAX - held_) return false;
  if (account_ != nullptr && !account_->charge(bytes)) return false;
  held_ += bytes;
  return true;
}

void RequestBudget::refund(std::uint64_t bytes) {
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (account_ != nullptr) account_->refund(bytes);
}

bool RequestBudget::reserve(std::uint64_t bytes) { return account_ == nullptr || account_->reserve(bytes); }

void RequestBudget::end_reservation() {
  if (account_ != nullptr) account_->end_reservation();
}

std::string body_argument(std::string_view raw_key, std::string_view body, const boost::json::value& after) {
  const std::string rest = jsonio::compact_json(after);
  std::string out;
  out.reserve(24 + jsonio::json_string_size(raw_key) + jsonio::json_string_size(body) + rest.size());
  out += "{\"raw_key\":";
  jsonio::append_json_string(out, raw_key);
  out += ",\"body\":";
  jsonio::append_json_string(out, body);
  if (rest.size() > 2) {
    out += ',';
    out.append(rest, 1, rest.size() - 2);
  }
  out += '}';
  return out;
}

std::uint64_t body_argument_bytes(std::string_view raw_key, std::string_view body,
                                  const server::http::Headers& headers) {
  // The members after the body are texts taken from the request's headers:
  // a header byte becomes at most two (escaped, or Latin-1 made UTF-8), and
  // a header may feed more than one member; the names and punctuation are a
  // few hundred bytes. Charging by the head the request really sent keeps a
  // small request's charge small, so thousands may wait at once.
  constexpr std::uint64_t kMemberNames = 1024;
  std::uint64_t header_bytes = 0;
  for (const server::http::HeaderField& field : headers.fields()) header_bytes += field.name.size() + field.value.size();
  return jsonio::string_bytes(jsonio::json_string_size(raw_key) + jsonio::json_string_size(body) +
                              6 * header_bytes + kMemberNames);
}

errors::PublicError over_budget_error() { return *body_refusal(server::http::BodyError::busy); }

}  // namespace respond
