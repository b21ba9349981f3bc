/*
 * Turns the host's JSON text into a Configuration and checks its numbers against fixed bounds.
 * Parsing goes through one table of keys and does not apply the collector's ranges, so a
 * configuration that parsed may still be out of bounds until the checks have run on it. Each check
 * asks for the first broken rule and puts its fixed message in front; an empty optional means no
 * rule was broken. Nothing here keeps state between calls beyond the constant table.
 */
#include "capture/collector/configuration.h"

#include "jsonio/error_text.h"
#include "jsonio/record.h"

namespace capture::collector {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr jsonio::RecordRules kStrict{.refuse_unknown_keys = true};

// Ties each JSON key to its member. Unknown keys are refused, so a member added to Configuration
// cannot be set from JSON until it has a row here.
const jsonio::Record<Configuration> kConfiguration(
    "CollectorConfiguration",
    {
        jsonio::required("delivery", &Configuration::delivery),
        jsonio::required("maximum_pending_records", &Configuration::maximum_pending_records),
        jsonio::required("maximum_pending_bytes", &Configuration::maximum_pending_bytes),
        jsonio::required("maximum_request_bytes", &Configuration::maximum_request_bytes),
        jsonio::required("maximum_response_bytes", &Configuration::maximum_response_bytes),
        jsonio::required("ttl_seconds", &Configuration::ttl_seconds),
        jsonio::required("settlement_required", &Configuration::settlement_required),
        jsonio::optional("relay_metadata", &Configuration::relay_metadata),
        jsonio::optional("truncate_request", &Configuration::truncate_request),
        jsonio::optional("asynchronous_delivery", &Configuration::asynchronous_delivery),
        jsonio::optional("capture_hidden_reasoning", &Configuration::capture_hidden_reasoning),
        jsonio::optional("capture_logprobs", &Configuration::capture_logprobs),
        jsonio::optional("spill", &Configuration::spill),
    },
    kStrict);

bool within(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; }

std::string refused(std::string_view message, std::string_view rule) {
  return std::string(message) + ": " + std::string(rule);
}

// The first collector value out of its bounds, as the rule it breaks.
std::optional<std::string_view> collector_fault(const Configuration& c) {
  const bool spill = c.spill.has_value();
  if (!within(c.maximum_pending_records, 1, 4096)) return "`maximum_pending_records` must be from 1 to 4096";
  // 128 * kMiB is 134217728 and 8 * kMiB is 8388608; the messages spell these numbers out, so a
  // changed limit needs its text changed too.
  if (!within(c.maximum_request_bytes, 1, spill ? 128 * kMiB : 8 * kMiB)) {
    return spill ? "`maximum_request_bytes` must be from 1 to 134217728"
                 : "`maximum_request_bytes` must be from 1 to 8388608 (134217728 with `spill`)";
  }
  if (!within(c.maximum_response_bytes, 1, 4 * kMiB)) return "`maximum_response_bytes` must be from 1 to 4194304";
  if (c.maximum_pending_bytes > 256 * kMiB) return "`maximum_pending_bytes` must be at most 268435456";
  // This also keeps zero out, since the response limit is already known to be at least 1.
  if (c.maximum_pending_bytes < c.maximum_response_bytes) {
    return "`maximum_pending_bytes` must be at least `maximum_response_bytes`";
  }
  // With `spill` the request limit may exceed the pending bytes. Without it, limits of 8 MiB per
  // request, 1 MiB per response and 4 MiB pending pass the test above and fail here.
  if (!spill && c.maximum_pending_bytes < c.maximum_request_bytes) {
    return "`maximum_pending_bytes` must be at least `maximum_request_bytes` (without `spill`)";
  }
  if (!within(c.ttl_seconds, 1, 3600)) return "`ttl_seconds` must be from 1 to 3600";
  return std::nullopt;
}

}  // namespace

jsonio::Result<Configuration> read_configuration(std::string_view text) {
  return kConfiguration.parse(text);
}

common::Expected<Configuration, std::string> parse_configuration(std::string_view text) {
  jsonio::Result<Configuration> read = read_configuration(text);
  if (!read) return common::unexpected(refused(kInvalidConfiguration, jsonio::text_in_member(read.error())));
  return std::move(read).value();
}

std::optional<std::string> check_delivery_bounds(const DeliveryLimits& d) {
  if (auto fault = delivery::bounds_fault(d)) return refused(kInvalidDeliveryBounds, *fault);
  return std::nullopt;
}

std::optional<std::string> check_spill_bounds(const SpillSection& s) {
  if (auto fault = spill::bounds_fault(s)) return refused(kInvalidSpillBounds, *fault);
  return std::nullopt;
}

std::optional<std::string> check_collector_bounds(const Configuration& c) {
  if (auto fault = collector_fault(c)) return refused(kInvalidCollectorBounds, *fault);
  return std::nullopt;
}

std::optional<std::string> check_bounds(const Configuration& c) {
  if (auto m = check_delivery_bounds(c.delivery)) return m;
  // An absent section has no bounds to check, and the first failing section hides the later ones.
  if (c.spill) {
    if (auto m = check_spill_bounds(*c.spill)) return m;
  }
  return check_collector_bounds(c);
}

}  // namespace capture::collector
