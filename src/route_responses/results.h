#pragma once
// How a Responses answer is rendered whole: one response object, or one
// whole event-stream body when the client asked to stream but the output had
// to be collected first. A collected answer is retained for continuation
// before its settle; the road's one ending (`route_road::settled_answer`)
// seals, settles and publishes it.

#include "route_road/ending.h"

namespace route_responses {

// The Responses route's renderings: the envelope of the serving rung; an
// answer the ladder decided is rendered without a carrier and never
// retained.
extern const route_road::Encoders kResponsesEncoders;

}  // namespace route_responses
