#include "capture/collector/configuration.h"

#include "jsonio/record.h"

namespace capture::collector {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr jsonio::RecordRules kStrict{.refuse_unknown_keys = true};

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

}  // namespace

jsonio::Result<Configuration> read_configuration(std::string_view text) {
  return kConfiguration.parse(text);
}

common::Expected<Configuration, std::string> parse_configuration(std::string_view text) {
  jsonio::Result<Configuration> read = read_configuration(text);
  if (!read) return common::unexpected(std::string(kInvalidConfiguration));
  return std::move(read).value();
}

std::optional<std::string_view> check_delivery_bounds(const DeliveryLimits& d) {
  if (!delivery::bounds_valid(d)) return kInvalidDeliveryBounds;
  return std::nullopt;
}

std::optional<std::string_view> check_spill_bounds(const SpillSection& s) {
  if (!spill::bounds_valid(s)) return kInvalidSpillBounds;
  return std::nullopt;
}

std::optional<std::string_view> check_collector_bounds(const Configuration& c) {
  bool spill = c.spill.has_value();
  std::uint64_t request_ceiling = spill ? 128 * kMiB : 8 * kMiB;
  if (!within(c.maximum_pending_records, 1, 4096) ||
      !within(c.maximum_request_bytes, 1, request_ceiling) ||
      !within(c.maximum_response_bytes, 1, 4 * kMiB) || c.maximum_pending_bytes > 256 * kMiB ||
      c.maximum_pending_bytes < c.maximum_response_bytes ||
      (!spill && c.maximum_pending_bytes < c.maximum_request_bytes) ||
      !within(c.ttl_seconds, 1, 3600)) {
    return kInvalidCollectorBounds;
  }
  return std::nullopt;
}

std::optional<std::string_view> check_bounds(const Configuration& c) {
  if (auto m = check_delivery_bounds(c.delivery)) return m;
  if (c.spill) {
    if (auto m = check_spill_bounds(*c.spill)) return m;
  }
  return check_collector_bounds(c);
}

}  // namespace capture::collector
