#pragma once
// Tolerant member access on parsed JSON: a missing member, a non-object
// parent or a member of another type all read as absent.

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace jsonio {

inline const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const boost::json::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

template <class Parent>
std::optional<std::string_view> string_member(const Parent& parent, std::string_view key) {
  const boost::json::value* m = member(parent, key);
  if (m != nullptr && m->is_string()) return std::string_view(m->get_string());
  return std::nullopt;
}

}  // namespace jsonio
