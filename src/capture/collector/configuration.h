#pragma once
// The collector configuration: the host's JSON text given to every
// CaptureCollector constructor, read once and kept unchanged for the
// collector's life. Reading refuses unknown, repeated and missing keys;
// bounds are enforced by the constructors, in their own order, with the
// checks below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/delivery/limits.h"
#include "capture/spill/config.h"
#include "common/expected.h"
#include "jsonio/reader.h"

namespace capture::collector {

// The `delivery` section belongs to capture delivery; the collector reads
// `maximum_record_bytes` (request-spill threshold, logprob budget). The
// optional `spill` section belongs to the spill store.
using DeliveryLimits = delivery::Limits;
using SpillSection = spill::Configuration;

struct Configuration {
  DeliveryLimits delivery;
  std::uint64_t maximum_pending_records = 0;
  std::uint64_t maximum_pending_bytes = 0;
  std::uint64_t maximum_request_bytes = 0;
  std::uint64_t maximum_response_bytes = 0;
  std::uint64_t ttl_seconds = 0;
  bool settlement_required = false;
  bool relay_metadata = false;
  bool truncate_request = false;
  bool asynchronous_delivery = false;
  bool capture_hidden_reasoning = false;
  bool capture_logprobs = false;
  std::optional<SpillSection> spill;  // JSON null means absent

  bool operator==(const Configuration&) const = default;
};

inline constexpr std::string_view kInvalidConfiguration = "invalid capture configuration";
inline constexpr std::string_view kInvalidDeliveryBounds = "invalid capture delivery bounds";
inline constexpr std::string_view kInvalidSpillBounds = "invalid capture spill bounds";
inline constexpr std::string_view kInvalidCollectorBounds = "invalid capture collector bounds";

// The reader with its own error text (line and column), for diagnostics.
jsonio::Result<Configuration> read_configuration(std::string_view text);
// As the constructors report it: "invalid capture configuration: " and the
// reader's fault, naming the member.
common::Expected<Configuration, std::string> parse_configuration(std::string_view text);

// Each check answers its fixed message, then ": " and the rule the first
// value out of its bounds breaks, naming the member.
std::optional<std::string> check_delivery_bounds(const DeliveryLimits& delivery);
std::optional<std::string> check_spill_bounds(const SpillSection& spill);
std::optional<std::string> check_collector_bounds(const Configuration& configuration);
// Delivery, then spill (when present), then collector bounds.
std::optional<std::string> check_bounds(const Configuration& configuration);

}  // namespace capture::collector
