/*
 * Turns the JSON text of the spill settings into a struct and, as a separate step, checks its
 * numbers against fixed ranges. Both reading functions end at a struct that is right in shape
 * only, so a value such as 1 for `maximum_bytes` can parse and still be refused by `bounds_fault`.
 * Callers need both steps, in that order.
 */
#include "capture/spill/config.h"

#include "jsonio/record.h"
#include "jsonio/value_reader.h"
#include "text/unicode.h"

namespace capture::spill {

namespace {

const jsonio::Record<Configuration>& record() {
  static const jsonio::Record<Configuration> kRecord(
      "Configuration",
      {
          jsonio::required("directory", &Configuration::directory),
          jsonio::required("maximum_bytes", &Configuration::maximum_bytes),
          jsonio::required("maximum_queued_bytes", &Configuration::maximum_queued_bytes),
          jsonio::required("maximum_inflight_bytes", &Configuration::maximum_inflight_bytes),
          jsonio::required("part_threshold_bytes", &Configuration::part_threshold_bytes),
      },
      jsonio::RecordRules{.refuse_unknown_keys = true});
  return kRecord;
}

}  // namespace

void read_into(jsonio::Reader& r, Configuration& out) { record().read(r, out); }

jsonio::Result<std::optional<Configuration>> parse_configuration(std::string_view text) {
  return jsonio::read_text<std::optional<Configuration>>(
      text, [](jsonio::Reader& r, std::optional<Configuration>& out) { jsonio::read_into(r, out); });
}

std::optional<std::string> bounds_fault(const Configuration& c) {
  constexpr std::uint64_t kGiB = 1'073'741'824;
  // Trimming serves this test alone; the field keeps any spaces around the path.
  if (text::trim_white_space(c.directory).empty()) return "`spill.directory` must not be blank";
  if (c.maximum_bytes < 1'048'576) return "`spill.maximum_bytes` must be at least 1048576";
  if (c.maximum_queued_bytes < 65'536 || c.maximum_queued_bytes > kGiB) {
    return "`spill.maximum_queued_bytes` must be from 65536 to 1073741824";
  }
  // Zero is accepted here, unlike in the other limits: the store then refuses any background part
  // whose charge is above zero.
  if (c.maximum_inflight_bytes > kGiB) return "`spill.maximum_inflight_bytes` must be at most 1073741824";
  if (c.part_threshold_bytes < 4'096 || c.part_threshold_bytes > 67'108'864) {
    return "`spill.part_threshold_bytes` must be from 4096 to 67108864";
  }
  return std::nullopt;
}

}  // namespace capture::spill
