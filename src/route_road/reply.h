#pragma once
// A finished answer of a replayable route: under a lease it is published and
// answered from the store (headers sorted by name, then value); without one
// it goes out with the served headers in their served order.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "admission/admission.h"
#include "replay/store/store.h"
#include "server/http/response.h"

namespace route_road {

server::http::Response answer_sse(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                                  const admission::HeaderPairs& served, std::string body);

server::http::Response answer_json(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                                   const admission::HeaderPairs& served, const boost::json::value& body);

}  // namespace route_road
