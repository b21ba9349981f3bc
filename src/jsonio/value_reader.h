#pragma once
// Reading records from an already parsed JSON value. The value is written
// once as compact text and read with the one pull reader, so every record
// keeps a single set of rules; faults carry no position, since the value has
// no text of its own.

#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace jsonio {

// `read(Reader&, T&)` reads the value; nothing may follow it.
template <class T, class ReadFn>
Result<T> read_value(const boost::json::value& value, ReadFn&& read) {
  const std::string text = jsonio::compact_json(value);
  try {
    Reader r(text);
    T out{};
    read(r, out);
    r.expect_end();
    return out;
  } catch (ReadFailure& f) {
    f.error.line = 0;
    f.error.column = 0;
    return common::unexpected(std::move(f.error));
  }
}

// The same over JSON text that was buffered whole; faults keep their
// position. The values it builds are charged to `options.claim`, if given.
template <class T, class ReadFn>
Result<T> read_text(std::string_view text, ReadFn&& read, ParseOptions options = {}) {
  try {
    Reader r(text, options);
    T out{};
    read(r, out);
    r.expect_end();
    return out;
  } catch (ReadFailure& f) {
    return common::unexpected(std::move(f.error));
  }
}

}  // namespace jsonio
