#include "capture/delivery/limits.h"

#include "jsonio/record.h"

namespace capture::delivery {

namespace {

const jsonio::Record<Limits>& record() {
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

bool bounds_valid(const Limits& l) {
  return l.maximum_records >= 1 && l.maximum_records <= kMaximumRecords &&
         l.maximum_record_bytes >= 1 && l.maximum_record_bytes <= kMaximumRecordBytes &&
         l.maximum_bytes <= kMaximumBytes && l.maximum_bytes >= l.maximum_record_bytes;
}

std::optional<std::uint64_t> queue_budget(const Limits& limits, std::uint64_t reserve) {
  if (limits.maximum_bytes < reserve) return std::nullopt;
  std::uint64_t budget = limits.maximum_bytes - reserve;
  if (budget < limits.maximum_record_bytes) return std::nullopt;
  return budget;
}

}  // namespace capture::delivery
