/*
 * Brings a JSON value under a byte budget by cutting its longest strings first. trim_strings
 * gathers a JSON Pointer for each long string, sorts them by raw length and resolves each path
 * again just before cutting, so no pointer into the value is kept from one cut to the next. The
 * remaining size is a running total, adjusted by each string's cost before and after its cut, so
 * the whole value is not counted again.
 */
#include "capture/bounds/trim.h"

#include <algorithm>
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "capture/budget/budget.h"

namespace capture::bounds {

namespace {

// Without the escapes a key holding '/' would read as two path steps; "a/b~c" becomes "a~1b~0c".
void append_escaped_token(std::string& path, std::string_view key) {
  for (char c : key) {
    if (c == '~') path.append("~0");
    else if (c == '/') path.append("~1");
    else path.push_back(c);
  }
}

std::string unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    // One left-to-right pass turns "~01" into "~1"; replacing every "~0" first and every "~1"
    // afterwards would give "/" instead.
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// The value at a JSON Pointer, or nullptr.
boost::json::value* resolve(boost::json::value& root, std::string_view pointer) {
  boost::json::value* at = &root;
  std::size_t pos = 0;
  while (pos < pointer.size()) {
    if (pointer[pos] != '/') return nullptr;
    std::size_t end = pointer.find('/', pos + 1);
    if (end == std::string_view::npos) end = pointer.size();
    std::string_view token = pointer.substr(pos + 1, end - pos - 1);
    pos = end;
    if (auto* o = at->if_object()) {
      auto it = o->find(unescape_token(token));
      if (it == o->end()) return nullptr;
      at = &it->value();
    } else if (auto* a = at->if_array()) {
      std::size_t index = 0;
      // The number has to use up the whole token, so "" and "1x" yield nullptr instead of some
      // other element.
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || p != token.data() + token.size() || index >= a->size()) return nullptr;
      at = &(*a)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

void collect(const boost::json::value& value, std::string& path, std::vector<StringLeaf>& leaves) {
  switch (value.kind()) {
    case boost::json::kind::string:
      if (value.get_string().size() > kKeptStringBytes) leaves.push_back({value.get_string().size(), path});
      return;
    case boost::json::kind::array: {
      std::size_t base = path.size();
      std::size_t i = 0;
      for (const auto& e : value.get_array()) {
        path.push_back('/');
        path.append(std::to_string(i++));
        collect(e, path, leaves);
        // The whole recursion shares one path buffer, so a child's suffix is cut off before its
        // next sibling is visited.
        path.resize(base);
      }
      return;
    }
    case boost::json::kind::object: {
      std::size_t base = path.size();
      for (const auto& m : value.get_object()) {
        path.push_back('/');
        append_escaped_token(path, std::string_view(m.key().data(), m.key().size()));
        collect(m.value(), path, leaves);
        path.resize(base);
      }
      return;
    }
    default: return;
  }
}

}  // namespace

void string_leaves(const boost::json::value& value, std::string_view path,
                   std::vector<StringLeaf>& leaves) {
  std::string p(path);
  collect(value, p, leaves);
}

Trimmed trim_strings(boost::json::value& value, std::uint64_t limit, std::uint64_t size) {
  Trimmed out{0, size};
  if (size <= limit) return out;
  std::vector<StringLeaf> leaves;
  string_leaves(value, "", leaves);
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const StringLeaf& a, const StringLeaf& b) { return a.length > b.length; });
  for (const StringLeaf& leaf : leaves) {
    if (out.size <= limit) break;
    std::uint64_t excess = out.size - limit;
    boost::json::value* target = resolve(value, leaf.path);
    if (target == nullptr || !target->is_string()) continue;
    boost::json::string& s = target->get_string();
    std::uint64_t old_cost = budget::json_bytes(*target);
    std::uint64_t length = s.size();
    // The 64 bytes leave room for the marker. With size 15000, limit 10000 and a plain ASCII
    // string of 12000, excess is 5000 and kept is 6936; 5064 bytes go, the 36-byte marker is
    // added, and the size becomes 9972.
    std::uint64_t kept = budget::sub(budget::sub(length, excess), 64);
    // The floor applies first; the loop then steps back while the first byte to be cut is a UTF-8
    // continuation byte, so that no character is split.
    if (kept <= kKeptStringBytes) kept = kKeptStringBytes;
    while (kept < length && (static_cast<unsigned char>(s[kept]) & 0xC0) == 0x80) --kept;
    std::string marker = " [truncated for capture: " + std::to_string(length - kept) + " bytes]";
    s.resize(kept);
    s.append(marker);
    s.shrink_to_fit();
    std::uint64_t new_cost = budget::json_bytes(*target);
    ++out.shortened;
    out.size = budget::sub(budget::add(out.size, new_cost), old_cost);
  }
  return out;
}

}  // namespace capture::bounds
