/*
 * Finds what a stored JSON value cannot hold, wide numbers and U+0000, and rewrites the latter.
 * The tests walk arrays and objects recursively and stop at the first hit; `normalize` walks the
 * same way but edits in place. `lossless_projection` joins the two: it tests, takes the text, then
 * normalises.
 */
#include "capture/response/storable.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "jsonio/compact_json.h"

namespace capture::response {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kMinusTwoTo63 = -9223372036854775808.0;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool has_nul(std::string_view s) { return std::memchr(s.data(), 0, s.size()) != nullptr; }

void normalize_object(boost::json::object& o) {
  for (auto& m : o) normalize(m.value());
  // The names are copied out first, since erasing a member reorders the object and destroys its
  // key.
  std::vector<std::string> renamed;
  for (const auto& m : o) {
    std::string_view k(m.key().data(), m.key().size());
    if (has_nul(k)) renamed.emplace_back(k);
  }
  for (const std::string& old_key : renamed) {
    auto it = o.find(old_key);
    if (it == o.end()) continue;
    boost::json::value v = std::move(it->value());
    // Boost.JSON moves the last member into the gap.
    o.erase(it);
    std::string replaced = replace_nul(old_key);
    std::string candidate = replaced;
    // The new name may already be a member's: with "a\0" beside "a" and U+FFFD, the first becomes
    // "a", U+FFFD and "~1". Without this test `emplace` would keep the old member and lose this
    // value.
    for (std::uint64_t n = 1; o.contains(candidate); ++n) {
      candidate = replaced + "~" + std::to_string(n);
    }
    o.emplace(candidate, std::move(v));
  }
}

}  // namespace

std::string replace_nul(std::string_view s) {
  std::string out;
  // One U+0000 grows from one byte to three, so a string holding a single one fits without growing
  // again.
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\0') out.append(kReplacement);
    else out.push_back(c);
  }
  return out;
}

bool contains_wide_number(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_: {
      double d = value.get_double();
      // Both bounds are inclusive: 2^64 is the first integer past an unsigned 64-bit one, and
      // -9223372036854775809 rounds to exactly -2^63 as a double.
      return d >= kTwoTo64 || d <= kMinusTwoTo63;
    }
    case boost::json::kind::array:
      for (const auto& e : value.get_array()) {
        if (contains_wide_number(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& m : value.get_object()) {
        if (contains_wide_number(m.value())) return true;
      }
      return false;
    default: return false;
  }
}

bool contains_nul(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      return has_nul(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      for (const auto& e : value.get_array()) {
        if (contains_nul(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& m : value.get_object()) {
        if (has_nul(std::string_view(m.key().data(), m.key().size()))) return true;
        if (contains_nul(m.value())) return true;
      }
      return false;
    default: return false;
  }
}

void normalize(boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      auto& s = value.get_string();
      std::string_view view(s.data(), s.size());
      // The replacement is built as a separate string before the assignment, so `view` may point
      // into `s`.
      if (has_nul(view)) s = replace_nul(view);
      return;
    }
    case boost::json::kind::array:
      for (auto& e : value.get_array()) normalize(e);
      return;
    case boost::json::kind::object: normalize_object(value.get_object()); return;
    default: return;
  }
}

std::optional<std::string> lossless_projection(boost::json::value& value) {
  if (!contains_nul(value)) return std::nullopt;
  // The text must be taken before `normalize`, which overwrites the U+0000 it is to preserve.
  std::string text = jsonio::compact_json(value);
  normalize(value);
  return text;
}

}  // namespace capture::response
