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

bool bounds_valid(const Configuration& c) {
  constexpr std::uint64_t kGiB = 1'073'741'824;
  return !text::trim_white_space(c.directory).empty() && c.maximum_bytes >= 1'048'576 &&
         c.maximum_queued_bytes >= 65'536 && c.maximum_queued_bytes <= kGiB &&
         c.maximum_inflight_bytes <= kGiB && c.part_threshold_bytes >= 4'096 &&
         c.part_threshold_bytes <= 67'108'864;
}

}  // namespace capture::spill
