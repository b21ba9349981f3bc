// The server configuration reader over any text. What it accepts agrees
// with the document's parsed value member by member (by key, or by place in
// the positional form; absent members keep their defaults); the same object
// with a key given twice is refused; and every value and derived setting
// keeps its documented bound.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "fuzz_input.h"
#include "jsonio/reader.h"
#include "server/config.h"
#include "text_and_value.h"

namespace {

using server::ServeConfig;

// The members in declared order, as the positional form takes them.
boost::json::object members(const ServeConfig& c) {
  return {
      {"host", c.host},
      {"port", c.port},
      {"max_active_requests", c.max_active_requests},
      {"request_timeout_seconds", c.request_timeout_seconds},
      {"connect_timeout_seconds", c.connect_timeout_seconds},
      {"public_upstreams_only", c.public_upstreams_only},
      {"time_to_first_byte_seconds", c.time_to_first_byte_seconds},
      {"time_to_first_byte_seconds_per_million_input_tokens",
       c.time_to_first_byte_seconds_per_million_input_tokens},
      {"time_to_first_token_seconds", c.time_to_first_token_seconds},
      {"pre_first_byte_budget_seconds", c.pre_first_byte_budget_seconds},
      {"callback_permits", c.callback_permits},
      {"native_usage_enabled", c.native_usage_enabled},
      {"graceful_timeout_seconds", c.graceful_timeout_seconds},
  };
}

// A member of the configuration against the document's value for it: the
// same string or boolean, the same number (a seconds member holds any number
// of the document as a double).
bool same(const boost::json::value& read, const boost::json::value& given) {
  if (read.is_double()) return given.is_number() && given.to_number<double>() == read.as_double();
  return read == given;
}

void require_agrees_with_value(const ServeConfig& config, const boost::json::value& value) {
  const boost::json::object read = members(config);
  boost::json::object expected = members(ServeConfig{});
  std::size_t place = 0;
  for (auto& [key, member] : expected) {
    const boost::json::value* given = nullptr;
    if (value.is_object()) {
      given = value.as_object().if_contains(key);
    } else if (value.is_array() && place < value.as_array().size()) {
      given = &value.as_array()[place];
    }
    ++place;
    fuzz::require(same(read.at(key), given != nullptr ? *given : member),
                  "an accepted configuration holds the document's values");
  }
}

void require_bounds(const ServeConfig& c) {
  using std::chrono::milliseconds;
  fuzz::require(c.callback_permits <= server::kMaxCallbackPermits, "callback permits stay within their bound");
  for (double s : {c.request_timeout_seconds, c.connect_timeout_seconds, c.time_to_first_byte_seconds,
                   c.time_to_first_token_seconds, c.pre_first_byte_budget_seconds, c.graceful_timeout_seconds}) {
    fuzz::require(s <= server::kMaxSeconds, "seconds stay within their bound");
  }
  const server::DerivedSettings d = server::derive_settings(c);
  fuzz::require(d.request_permits >= 1, "at least one request is admitted");
  fuzz::require(d.bridge_threads >= 1 && d.bridge_threads <= server::kMaxCallbackPermits,
                "bridge threads stay within their bounds");
  fuzz::require(d.connect_timeout >= milliseconds(1) && d.time_to_first_byte >= milliseconds(1) &&
                    d.time_to_first_token >= milliseconds(1),
                "the first-byte, first-token and connect waits are at least a millisecond");
  fuzz::require(d.time_to_first_token <= std::max<server::Duration>(d.request_timeout * 3 / 4, milliseconds(1)) +
                                             std::chrono::microseconds(1),
                "the first-token wait fits within the request's");
  fuzz::require(d.time_to_first_byte_per_million >= 0.0, "the first-byte allowance is not negative");
  fuzz::require(d.pre_first_byte_budget.has_value() == (c.pre_first_byte_budget_seconds > 0) &&
                    (!d.pre_first_byte_budget || *d.pre_first_byte_budget >= server::Duration::zero()),
                "a pre-first-byte budget is kept only when positive");
  fuzz::require(d.graceful_timeout >= milliseconds(100), "the graceful wait is at least 100 ms");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  const auto config = server::read_serve_config(text);
  if (!config) return 0;
  require_bounds(*config);
  const auto value = jsonio::parse(text);
  fuzz::require_tree_unless_out_of_range(value, "an accepted configuration is JSON");
  if (!value) return 0;
  require_agrees_with_value(*config, *value);
  if (value->is_object()) {
    // "host" is required, so the object holds it already.
    std::string twice(text);
    twice.insert(twice.find('{') + 1, R"("host":"",)");
    fuzz::require(!server::read_serve_config(twice), "a key given twice is refused");
  }
  return 0;
}
