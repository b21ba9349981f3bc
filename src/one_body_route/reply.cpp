#include "one_body_route/reply.h"

#include <utility>

#include "dialects/readers.h"

namespace one_body_route {

namespace json = boost::json;

common::Expected<json::value, errors::Failure> parse_reply(std::string_view bytes, jsonio::Claim* claim,
                                                          const char* not_json) {
  // Passed on, the tree would round it for the client.
  if (jsonio::find_wide_integer(bytes)) return common::unexpected(malformed("reply holds an integer outside 64 bits"));
  auto parsed = jsonio::parse(bytes, jsonio::ParseOptions{.claim = claim});
  if (parsed) return std::move(*parsed);
  if (parsed.error().over_budget) return common::unexpected(dialects::reply_limit_failure());
  return common::unexpected(malformed(not_json));
}

std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace one_body_route
