#include "one_body_route/reply.h"

#include <utility>

namespace one_body_route {

namespace json = boost::json;

std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace one_body_route
