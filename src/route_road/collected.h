#pragma once
// How a committed attempt leaves the gateway, and the two collected ways:
// the whole output drained from the relay, then, under a buffered output
// guardrail, judged before any of it is rendered. A failure on either way is
// settled (and a held lease abandoned) here; the route renders the error.

#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "common/expected.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "jsonio/budget.h"
#include "route_road/road.h"
#include "waterfall/records.h"

namespace route_road {

enum class Way {
  stream,     // events go out as they arrive, through the route's stream task
  collected,  // drained and rendered whole
  guarded,    // drained, judged by the buffered output guardrail, rendered whole
};

struct Departure {
  Way way = Way::guarded;
  // Output may be checked segment by segment as it streams.
  bool incremental = false;
};

Departure departure(const admission::Admission& admission, std::size_t depth);

// The served-header facts of a committed attempt; this road never reports
// an empty completion for one.
admission::ServedAttempt served_facts(const waterfall::CommittedAttempt& attempt);

using Events = common::Expected<std::vector<events::Event>, errors::PublicError>;

// Drains the attempt's relay up to its terminal event within the collect
// time of its rung, charging the answer to `claim` as it grows; an answer
// the claim cannot cover is the gateway's own 503.
boost::asio::awaitable<Events> collect(Admitted& admitted, waterfall::CommittedAttempt& attempt,
                                       jsonio::Claim& claim);

// The events the buffered output guardrail releases for `events`.
boost::asio::awaitable<Events> guard_output(Admitted& admitted, waterfall::CommittedAttempt& attempt,
                                            std::vector<events::Event> events);

// Calls withheld by the relay or dropped after output began are disclosed
// to the client once.
void disclose_withheld(admission::Admission& admission, const waterfall::CommittedAttempt& attempt);

}  // namespace route_road
