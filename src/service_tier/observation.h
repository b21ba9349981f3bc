#pragma once
// The service tier a provider reports over one attempt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace service_tier {

enum class ServiceTierState : std::uint8_t { missing, confirmed, unknown, conflicting };

// "missing", "confirmed", "unknown", "conflicting": the words settlement reports.
std::string_view name(ServiceTierState state);

struct ServiceTierObservation {
  std::optional<std::string> tier;  // "default", "priority" or "flex"
  // `unknown` and `conflicting` are final.
  ServiceTierState state = ServiceTierState::missing;

  // One reported "service_tier" value; nullptr or null changes nothing.
  void observe(const boost::json::value* value);

  bool operator==(const ServiceTierObservation&) const = default;
};

}  // namespace service_tier
