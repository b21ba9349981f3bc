// The fixture event parser over any text, and the simplified form of what
// it accepts: that form parses again and simplifies to the same text, but
// for a failure's message, which fixtures take from "text" and the
// simplified form writes as "safe_message" (so it reads back as the
// default message).
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "events/simplified.h"
#include "fixtures/events.h"
#include "fuzz_input.h"
#include "jsonio/compact_json.h"

namespace {

boost::json::array simplified(const std::vector<events::Event>& events) {
  boost::json::array out;
  for (const auto& event : events) out.push_back(events::simplified_event(event));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto events = fixtures::parse_fixture_events(fuzz::bytes(data, size));
  if (!events) return 0;
  boost::json::array written = simplified(*events);
  auto again = fixtures::parse_fixture_events(jsonio::compact_json(written));
  fuzz::require(again.has_value() && again->size() == events->size(), "simplified events parse again");
  for (auto& event : written) {
    if (event.at("kind") == "failed") event.as_object()["safe_message"] = "provider stream failed";
  }
  fuzz::require(jsonio::compact_json(simplified(*again)) == jsonio::compact_json(written),
                "simplified events parse and simplify to the same text");
  return 0;
}
