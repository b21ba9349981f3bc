#include "service_tier/observation.h"

namespace service_tier {

namespace {

std::optional<std::string_view> recognised_tier(const boost::json::value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s(value.get_string());
  if (s == "default" || s == "standard") return "default";
  if (s == "priority" || s == "fast") return "priority";
  if (s == "flex") return "flex";
  return std::nullopt;
}

}  // namespace

std::string_view name(ServiceTierState state) {
  switch (state) {
    case ServiceTierState::missing: return "missing";
    case ServiceTierState::confirmed: return "confirmed";
    case ServiceTierState::unknown: return "unknown";
    case ServiceTierState::conflicting: return "conflicting";
  }
  return "missing";
}

void ServiceTierObservation::observe(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return;
  if (state == ServiceTierState::unknown || state == ServiceTierState::conflicting) return;
  std::optional<std::string_view> mapped = recognised_tier(*value);
  if (!mapped) {
    tier.reset();
    state = ServiceTierState::unknown;
    return;
  }
  if (!tier || *tier == *mapped) {
    tier = std::string(*mapped);
    state = ServiceTierState::confirmed;
    return;
  }
  tier.reset();
  state = ServiceTierState::conflicting;
}

}  // namespace service_tier
