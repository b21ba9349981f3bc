#pragma once
// The simplified JSON form of an event: what the stream-normalization fixture
// returns for each event. Its keys, their order and their value forms are a
// contract that fixture files depend on.

#include <boost/json/object.hpp>

#include "events/event.h"

namespace events {

// {"kind":…, …}; never fails.
boost::json::object simplified_event(const Event& event);

}  // namespace events
