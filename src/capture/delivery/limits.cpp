/*
 * Reads the three delivery limits from JSON through one shared field table, and separately checks
 * their ranges and the room left beside a destination's reserve.
 */
#include "capture/delivery/limits.h"

#include "jsonio/record.h"

namespace capture::delivery {

namespace {

const jsonio::Record<Limits>& record() {
  // Built on the first call and reused afterwards; C++ makes this initialisation thread-safe.
  static const jsonio::Record<Limits> kRecord(
      "Limits",
      {
          jsonio::required("maximum_records", &Limits::maximum_records),
          jsonio::required("maximum_bytes", &Limits::maximum_bytes),
          jsonio::required("maximum_record_bytes", &Limits::maximum_record_bytes),
      },
      jsonio::RecordRules{.refuse_unknown_keys = true});
  return kRecord;
}

}  // namespace

void read_into(jsonio::Reader& r, Limits& out) { record().read(r, out); }

jsonio::Result<Limits> parse_limits(std::string_view text) { return record().parse(text); }

std::optional<std::string> bounds_fault(const Limits& l) {
  // The message spells out the bound, so it must change together with `kMaximumRecords`.
  if (l.maximum_records < 1 || l.maximum_records > kMaximumRecords) {
    return "`delivery.maximum_records` must be from 1 to 4096";
  }
  if (l.maximum_record_bytes < 1 || l.maximum_record_bytes > kMaximumRecordBytes) {
    return "`delivery.maximum_record_bytes` must be from 1 to 16777216";
  }
  // Comes last because its lower bound is the record size, already known to be in range here.
  if (l.maximum_bytes > kMaximumBytes || l.maximum_bytes < l.maximum_record_bytes) {
    return "`delivery.maximum_bytes` must be from `delivery.maximum_record_bytes` to 268435456";
  }
  return std::nullopt;
}

std::optional<std::uint64_t> queue_budget(const Limits& limits, std::uint64_t reserve) {
  // Without this test the unsigned subtraction would wrap to a huge budget.
  if (limits.maximum_bytes < reserve) return std::nullopt;
  std::uint64_t budget = limits.maximum_bytes - reserve;
  // With 1000-byte records and a reserve of 3448, a maximum of 4448 leaves exactly 1000 and fits;
  // 4447 gives none.
  if (budget < limits.maximum_record_bytes) return std::nullopt;
  return budget;
}

}  // namespace capture::delivery
