/*
 * Reads the policy through one shared record description. The two optional_throttle_redial forms
 * open a reader over a parsed value or over text, and both go through
 * read_optional_throttle_redial, which settles null before the record is read.
 */
#include "throttle_backoff/throttle_redial_reader.h"

#include "jsonio/value_reader.h"

namespace throttle_backoff {

namespace {

// Built on the first call and shared afterwards; C++ makes that first initialisation thread-safe.
const jsonio::Record<ThrottleRedial>& record() {
  static const jsonio::Record<ThrottleRedial> kRecord(
      "ThrottleRedial", {
                            jsonio::required("max_attempts", &ThrottleRedial::max_attempts),
                            jsonio::required("base_delay_ms", &ThrottleRedial::base_delay_ms),
                            jsonio::required("max_delay_ms", &ThrottleRedial::max_delay_ms),
                        });
  return kRecord;
}

}  // namespace

void read_throttle_redial(jsonio::Reader& r, ThrottleRedial& out, jsonio::Source source) {
  record().read(r, out, source);
}

void read_optional_throttle_redial(jsonio::Reader& r, std::optional<ThrottleRedial>& out,
                                   jsonio::Source source) {
  // The null has to be consumed as well as seen, or the reader would still stand on it.
  if (r.peek() == jsonio::Kind::Null) {
    r.read_null();
    out.reset();
    return;
  }
  // Read into a local; `out` is assigned only once the read has returned.
  ThrottleRedial v;
  read_throttle_redial(r, v, source);
  out = v;
}

jsonio::Result<std::optional<ThrottleRedial>> optional_throttle_redial(
    const boost::json::value& value) {
  return jsonio::read_value<std::optional<ThrottleRedial>>(
      value, [](jsonio::Reader& r, std::optional<ThrottleRedial>& out) {
        // The source tag is the one difference between the two forms.
        read_optional_throttle_redial(r, out, jsonio::Source::value);
      });
}

jsonio::Result<std::optional<ThrottleRedial>> optional_throttle_redial(std::string_view buffered) {
  return jsonio::read_text<std::optional<ThrottleRedial>>(
      buffered, [](jsonio::Reader& r, std::optional<ThrottleRedial>& out) {
        read_optional_throttle_redial(r, out, jsonio::Source::buffered);
      });
}

}  // namespace throttle_backoff
