#pragma once
// A finished answer of a replayable route: under a lease it is published and
// answered from the store (headers sorted by name, then value); without one
// it goes out with the served headers in their served order. An answer held
// for its attempt's final settle is published by the settlement's delivery.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "admission/admission.h"
#include "replay/store/store.h"
#include "server/http/response.h"
#include "settlement/guard/deliver.h"

namespace route_road {

server::http::Response answer_sse(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                                  const admission::HeaderPairs& served, std::string body);

server::http::Response answer_json(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                                   const admission::HeaderPairs& served, const boost::json::value& body);

// A whole answer rendered before its attempt's final settle: what the client
// gets once the account is taken and, under a lease, the publication that
// follows the settlement's delivery (to give to `settle_followed`).
struct HeldAnswer {
  server::http::Response response;
  std::unique_ptr<settlement::Follower> publication;
};

HeldAnswer held_sse(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                    const admission::HeaderPairs& served, std::string body);

HeldAnswer held_json(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                     const admission::HeaderPairs& served, const boost::json::value& body);

}  // namespace route_road
