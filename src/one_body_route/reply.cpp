/*
 * Parses provider replies and keeps count of the memory they take. ReplyRoom holds room_, what it
 * has taken from the budget, and used_, the part in use: reserve grows the first, charge the
 * second, and trim gives the difference back.
 */
#include "one_body_route/reply.h"

#include <algorithm>
#include <utility>

#include "dialects/readers.h"
#include "jsonio/compact_json.h"

namespace one_body_route {

namespace json = boost::json;

jsonio::Result<json::value> parse_reply_text(std::string bytes, ReplyClaims claims, jsonio::ParseOptions options) {
  options.claim = claims.tree;
  auto parsed = jsonio::parse(bytes, options);
  // Swapping frees the buffer, which clear() need not do; only then is the text's charge dropped
  // to zero.
  std::string().swap(bytes);
  if (claims.text != nullptr) (void)claims.text->cover(0);
  return parsed;
}

common::Expected<json::value, errors::Failure> parse_reply(std::string bytes, ReplyClaims claims,
                                                          std::string_view what, const char* not_json) {
  // Passed on, the tree would round it for the client.
  if (jsonio::find_wide_integer(bytes)) return common::unexpected(malformed("reply holds an integer outside 64 bits"));
  // Taken before the move, as the size is needed for the over-budget message.
  const std::uint64_t length = bytes.size();
  auto parsed = parse_reply_text(std::move(bytes), claims);
  if (parsed) return std::move(*parsed);
  if (parsed.error().over_budget) return common::unexpected(dialects::reply_over_budget(what, length));
  return common::unexpected(malformed(not_json));
}

bool ReplyRoom::reserve(std::uint64_t bytes) {
  // With room_ 100 and used_ 60, reserve(50) charges only 10 more. It marks nothing as used, so a
  // second reserve(50) charges nothing.
  const std::uint64_t free = room_ - used_;
  if (bytes <= free) return true;
  if (budget_ != nullptr && !budget_->charge(bytes - free)) return false;
  room_ += bytes - free;
  return true;
}

void ReplyRoom::trim() {
  if (budget_ != nullptr && room_ > used_) budget_->refund(room_ - used_);
  room_ = used_;
}

bool ReplyRoom::charge(std::uint64_t bytes) {
  if (!reserve(bytes)) return false;
  used_ += bytes;
  return true;
}

// The bytes stay in room_ for the next charge; the budget gets them back through trim.
void ReplyRoom::refund(std::uint64_t bytes) { used_ -= std::min(bytes, used_); }

std::uint64_t reply_room_bytes(std::uint64_t length) {
  // Past any reply a provider may send, nothing is asked ahead.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  if (length > kLongest) return 0;
  // Beside the text itself, 9 bytes for every 4 of it: a length of 1000 adds 2250.
  return jsonio::string_bytes(length) + length / 4 * 9;
}

bool HeldReply::reserve_answer(const json::value& body) {
  // Set even when the charge is refused, since the caller reports this size in its failure.
  answer_size = jsonio::compact_json_size(body);
  return answer.cover(jsonio::string_bytes(answer_size));
}

// Doubles give none, even whole ones such as 3.0.
std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace one_body_route
