/*
 * Builds the failures of the cache step and the rung copy that carries a cached payload. A payload
 * or name that does not fit is an internal failure, while a resource close to expiry only yields
 * an empty result.
 */
#include "waterfall/google_cache/failures.h"

#include <cmath>

#include "waterfall/google_cache/names.h"

namespace waterfall::google_cache {

errors::Failure internal() {
  return errors::Failure::make(errors::FailureClass::internal, std::string(kAccountingMessage));
}

common::Expected<common::Ok, errors::Failure> ensure_remaining(Clock::time_point deadline) {
  if (Clock::now() < deadline) return common::Ok{};
  return common::unexpected(errors::Failure::make(errors::FailureClass::timeout,
                                                  "gateway execution deadline exceeded"));
}

Outcome overlay(const deployment_wire::DeploymentWire& rung, const boost::json::value& payload,
                std::string_view resource_name, std::string_view resource_prefix,
                double expires_at) {
  if (!valid_resource(resource_prefix, resource_name)) return common::unexpected(internal());
  const boost::json::value* named = payload.is_object() ? payload.get_object().if_contains("cachedContent")
                                                        : nullptr;
  if (named == nullptr || !named->is_string() || named->get_string() != resource_name) {
    return common::unexpected(internal());
  }
  if (!std::isfinite(expires_at)) return common::unexpected(internal());
  // Exactly 5 s left already counts as too little. The test follows the identity checks, so a
  // mismatched name fails even when the resource has expired.
  if (expires_at <= epoch_now() + 5.0) return std::optional<deployment_wire::DeploymentWire>();
  // The caller's rung is left untouched, so it can still be dispatched without the cache.
  deployment_wire::DeploymentWire copy = rung.copy();
  copy.upstream_payload = payload;
  return std::optional<deployment_wire::DeploymentWire>(std::move(copy));
}

}  // namespace waterfall::google_cache
