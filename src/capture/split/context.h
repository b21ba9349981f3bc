#pragma once
// The request context without its messages, shared by the collector (which
// keeps large messages in a part file) and by splitting.

#include <boost/json/value.hpp>

namespace capture::split {

// A copy of `value` whose "request" object, when there is one, has no
// "messages" member; every other member keeps its place.
boost::json::value context_without_messages(const boost::json::value& value);

}  // namespace capture::split
