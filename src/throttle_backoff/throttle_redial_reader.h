#pragma once
// Readers of the throttle-redial policy record, as the admission document and
// each deployment rung carry it: an object of three required keys (unknown
// keys skipped, a repeated key refused) or the three values as an array.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"
#include "jsonio/record.h"
#include "throttle_backoff/throttle_redial.h"

namespace throttle_backoff {

// Reads the record at the reader's position.
void read_throttle_redial(jsonio::Reader& r, ThrottleRedial& out,
                          jsonio::Source source = jsonio::Source::document);
// Absent for null, the record for any other value.
void read_optional_throttle_redial(jsonio::Reader& r, std::optional<ThrottleRedial>& out,
                                   jsonio::Source source = jsonio::Source::document);

// From an already parsed value, and from buffered JSON text.
jsonio::Result<std::optional<ThrottleRedial>> optional_throttle_redial(
    const boost::json::value& value);
jsonio::Result<std::optional<ThrottleRedial>> optional_throttle_redial(std::string_view buffered);

// For record members of this type (document rules).
inline void read_into(jsonio::Reader& r, ThrottleRedial& out) { read_throttle_redial(r, out); }

}  // namespace throttle_backoff
