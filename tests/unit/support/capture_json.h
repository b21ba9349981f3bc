#pragma once
// Small helpers for capture tests: parse JSON text that must be valid, and
// write values compactly.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace testing_support {

inline boost::json::value json(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text()) << " in " << text;
  return v ? std::move(v).value() : boost::json::value();
}

inline std::string compact(const boost::json::value& v) { return jsonio::compact_json(v); }

// The text with every "\0" marker (backslash, zero) replaced by a NUL byte.
inline std::string nul(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
      out.push_back('\0');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace testing_support
