#pragma once
// A finished answer of a replayable route: under a lease it is published and
// answered from the store (headers sorted by name, then value); without one
// it goes out with the served headers in their served order. Every whole
// answer is held for its attempt's final settle and settled by
// `answer_held`, whoever decided it; a keyed one is published by the
// settlement's delivery.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "replay/store/store.h"
#include "route_road/road.h"
#include "server/http/response.h"
#include "settlement/guard/deliver.h"
#include "settlement/guard/guard.h"
#include "waterfall/records.h"

namespace route_road {

// A whole answer rendered before its attempt's final settle: what the client
// gets once the account is taken and, under a lease, the publication that
// follows the settlement's delivery (to give to `answer_held`).
struct HeldAnswer {
  server::http::Response response;
  std::unique_ptr<settlement::Follower> publication;
};

HeldAnswer held_sse(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                    const admission::HeaderPairs& served, std::string body);

// `text`: the answer's compact JSON text.
HeldAnswer held_json(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                     const admission::HeaderPairs& served, std::string text);

// An answer that needs no publication (an error, a route without replay),
// held for its final settle all the same.
HeldAnswer held_plain(server::http::Response response);

// The final settle of a whole answer, the one every whole answer takes,
// whether the route or the ladder decided it: `account` is settled by the
// request's guard with the answer's publication following its delivery (so
// that a client who leaves meanwhile takes the answer from no joiner), and
// the answer is given once the account was taken; else 500
// "internal_error" rendered by the route. Held back meanwhile: a client
// who leaves finishes the capture record at once (`hold_back`).
boost::asio::awaitable<server::http::Response> answer_held(Admitted& admitted, waterfall::OwedAccount account,
                                                           HeldAnswer held);

// A decided answer that ends in `error` (its failure, or its rendering
// refused): the lease is given up, and `account` settled as "failed" with
// `failure` (an account that failed already keeps its own) before the error
// goes out. Without `failure`, the rendering's refusal as the provider's
// fault.
boost::asio::awaitable<server::http::Response> answer_refused(Admitted& admitted, waterfall::OwedAccount account,
                                                              const errors::PublicError& error,
                                                              std::optional<errors::Failure> failure = std::nullopt);

}  // namespace route_road
