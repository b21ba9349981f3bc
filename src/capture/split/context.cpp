/*
 * Copies a context value member by member, leaving "messages" out of its "request" object, so the
 * order of the remaining members stays as it was.
 */
#include "capture/split/context.h"

#include <boost/json/object.hpp>

namespace capture::split {

boost::json::value context_without_messages(const boost::json::value& v) {
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return v;
  const boost::json::value* request = o->if_contains("request");
  // With no request object there is nothing to leave out, and the value is returned as a full
  // copy.
  if (request == nullptr || !request->is_object()) return v;
  boost::json::object copy;
  for (const auto& member : *o) {
    if (member.key() != "request") {
      copy.emplace(member.key(), member.value());
      continue;
    }
    // Rebuilt rather than erased: erase moves the last member into the gap.
    boost::json::object without;
    for (const auto& m : request->as_object()) {
      if (m.key() != "messages") without.emplace(m.key(), m.value());
    }
    copy.emplace("request", std::move(without));
  }
  return copy;
}

}  // namespace capture::split
