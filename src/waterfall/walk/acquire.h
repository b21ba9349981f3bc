#pragma once
// The attempt ladder walk: tries one admitted request against its rungs, one
// attempt at a time, until an attempt commits, an attempt is settled with
// output to serve, or the request must fail.

#include <boost/asio/awaitable.hpp>

#include "waterfall/records.h"
#include "waterfall/walk/steps.h"

namespace settlement {
class AttemptGuard;
}

namespace waterfall {

// Every await accepts cancellation; a walk dropped part-way leaves its open
// attempt to the guard, which settles or abandons it when it is released.
boost::asio::awaitable<Won> acquire_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                            LadderSteps& steps);

}  // namespace waterfall
