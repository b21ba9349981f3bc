#pragma once
// The agreement of a record's two readings: from a document's text and
// from its parsed value.

#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fuzz_input.h"
#include "jsonio/reader.h"

namespace fuzz {

// A record reader skips an unknown member by its grammar alone, as a number
// too large for a double; a tree cannot hold one. So a text a record reader
// accepts parses, or fails for that reason only.
inline void require_tree_unless_out_of_range(const jsonio::Result<boost::json::value>& value, const char* what) {
  require(value.has_value() || value.error().message.starts_with("number out of range"), what);
}

// What the text reading accepts, the value reading accepts as the same
// record, and so does the text reading of the value written out again by
// another writer; the value reading accepts more only where the text repeats
// a key (the value keeps the later one). `value` is the text parsed.
template <class FromText, class FromValue>
void require_readings_agree(std::string_view text, const jsonio::Result<boost::json::value>& value,
                            FromText&& from_text, FromValue&& from_value, const char* what) {
  const auto read = from_text(text);
  if (read) {
    require_tree_unless_out_of_range(value, what);
    if (!value) return;
    const auto by_value = from_value(*value);
    require(by_value.has_value() && *by_value == *read, what);
    const auto again = from_text(boost::json::serialize(*value));
    require(again.has_value() && *again == *read, what);
  } else if (value && from_value(*value)) {
    require(!jsonio::parse(text, jsonio::ParseOptions{.reject_duplicate_keys = true}), what);
  }
}

}  // namespace fuzz
