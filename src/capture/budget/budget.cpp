/*
 * Measures JSON values in two ways: the exact text length comes from the jsonio counters, while
 * memory use is estimated by a recursive walk whose sums saturate.
 */
#include "capture/budget/budget.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "jsonio/compact_json.h"

namespace capture::budget {

std::uint64_t json_bytes(const boost::json::value& value) {
  // The writer's own counter walks the value once and formats only numbers.
  return jsonio::compact_json_size(value);
}

std::uint64_t json_string_bytes(std::string_view text) { return jsonio::json_string_size(text); }

std::uint64_t heap_bytes(const boost::json::value& value) {
  switch (value.kind()) {
    // Capacity is counted, not length, so spare room in a string is charged too.
    case boost::json::kind::string: return value.get_string().capacity();
    case boost::json::kind::array: {
      const auto& a = value.get_array();
      std::uint64_t n = mul(72, a.capacity());
      // For example, an array of capacity 2 holding strings of capacity 10 and 20 counts 144 + 30
      // = 174.
      for (const auto& e : a) n = add(n, heap_bytes(e));
      return n;
    }
    case boost::json::kind::object: {
      const auto& o = value.get_object();
      std::uint64_t n = mul(448, o.size());
      for (const auto& m : o) {
        n = add(n, m.key().size());
        n = add(n, heap_bytes(m.value()));
      }
      return n;
    }
    default: return 0;
  }
}

}  // namespace capture::budget
