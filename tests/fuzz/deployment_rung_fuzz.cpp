// The deployment rung reader over any text and over its parsed value, and
// the route reader over any document that parses. The text and value
// readings of one rung agree; a rung's copy equals it; each rung of an
// accepted route reads alone as the same rung.
#include <cstdint>

#include "deployment_wire/deployment_wire.h"
#include "fuzz_input.h"
#include "jsonio/reader.h"
#include "text_and_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  const auto value = jsonio::parse(text);

  if (auto rung = deployment_wire::read_buffered_rung(text)) {
    fuzz::require(rung->copy() == *rung, "a rung's copy equals it");
  }
  fuzz::require_readings_agree(
      text, value, [](std::string_view t) { return deployment_wire::read_buffered_rung(t); },
      [](const boost::json::value& v) { return deployment_wire::read_buffered_rung(v); },
      "a rung's text and value readings agree");
  if (!value) return 0;
  if (auto route = deployment_wire::read_route(*value)) {
    fuzz::require(value->is_array() && value->as_array().size() == route->size(),
                  "a route holds one rung per element");
    for (std::size_t i = 0; i < route->size(); ++i) {
      const auto alone = deployment_wire::read_buffered_rung(value->as_array()[i]);
      fuzz::require(alone.has_value() && *alone == (*route)[i], "a route's rung reads alone as the same rung");
    }
  }
  return 0;
}
