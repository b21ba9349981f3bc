/*
 * Writes boost::json values, strings and doubles as compact JSON, either appended to a string or
 * only counted. Each text function and its size twin run the same template or formatter, so a size
 * agrees with the text it stands for. A tree with lent places takes the same walk with a hook that
 * looks each null up by its address and writes the lent text, value or array in its place. The
 * table behind that lookup is put in order at the first lookup after places were added out of
 * order.
 */
#include "jsonio/compact_json.h"
#include "jsonio/compact_json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "text/unicode.h"

namespace jsonio {

namespace detail {

// Takes the shortest digits and the decimal exponent from std::to_chars, then lays them out
// itself: plain notation for exponents -5 to 15, scientific outside. So 1e15 gives
// `1000000000000000.0` and 1e16 gives `1e+16`. The longest forms take about 24 bytes, and no
// terminating null is written.
std::size_t format_double(char* buf, double d) {
  // JSON has no spelling for NaN or the infinities, so they become null.
  if (!std::isfinite(d)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  if (d == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells the two apart.
    if (std::signbit(d)) {
      std::memcpy(buf, "-0.0", 4);
      return 4;
    }
    std::memcpy(buf, "0.0", 3);
    return 3;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(res.ptr - sci);
  std::size_t i = 0;
  bool negative = false;
  if (sci[0] == '-') {
    negative = true;
    i = 1;
  }
  char digits[24] = {};
  std::size_t nd = 0;
  std::size_t e_pos = n;
  for (std::size_t k = i; k < n; ++k) {
    if (sci[k] == 'e') {
      e_pos = k;
      break;
    }
    // Dropping the point leaves bare digits: 125 arrives as `1.25e+02` and becomes digits `125`
    // with exponent 2.
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp = 0;
  {
    const char* p = sci + e_pos + 1;
    // std::from_chars takes a minus sign but refuses a plus.
    if (*p == '+') ++p;
    std::from_chars(p, sci + n, exp);
  }
  char* out = buf;
  if (negative) *out++ = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      *out++ = '0';
      *out++ = '.';
      // The zeros between the point and the first digit: 1.5e-5 has exponent -5, so four zeros,
      // giving `0.000015`.
      for (int z = 0; z < -exp - 1; ++z) *out++ = '0';
      for (std::size_t k = 0; k < nd; ++k) *out++ = digits[k];
    } else {
      std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
      // Zeros fill in when the digits run out before the point: 1200 has digits `12` and exponent
      // 3, so two zeros follow.
      for (std::size_t k = 0; k < int_digits; ++k) *out++ = k < nd ? digits[k] : '0';
      *out++ = '.';
      // With no digits left for the fraction a `.0` is written, so that the number still reads
      // back as a double and not as an integer.
      if (nd > int_digits) {
        for (std::size_t k = int_digits; k < nd; ++k) *out++ = digits[k];
      } else {
        *out++ = '0';
      }
    }
  } else {
    *out++ = digits[0];
    if (nd > 1) {
      *out++ = '.';
      for (std::size_t k = 1; k < nd; ++k) *out++ = digits[k];
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    // The sign is already out, so only the magnitude is written, without padding: `1e-7`, not
    // `1e-07`.
    auto r = std::to_chars(out, out + 8, exp < 0 ? -exp : exp);
    out = r.ptr;
  }
  return static_cast<std::size_t>(out - buf);
}

}  // namespace detail

namespace {

using detail::CountSink;
using detail::StringSink;
using detail::write_string;
using detail::write_value;

}  // namespace

void append_compact_json(std::string& out, const boost::json::value& value) {
  StringSink sink{out};
  write_value(sink, value);
}

std::string compact_json(const boost::json::value& value) {
  std::string out;
  out.reserve(128);
  append_compact_json(out, value);
  return out;
}

std::size_t compact_json_size(const boost::json::value& value) {
  CountSink sink;
  write_value(sink, value);
  return sink.n;
}

void Lent::add(const boost::json::value* place, Shown shown) {
  if (place == nullptr) return;
  // Stays true only while places come in strictly rising address order, which spares the sort in
  // at(). A place should be lent once: of two entries for the same address, which one is found is
  // not determined.
  sorted_ = sorted_ && (places_.empty() || places_.back().first < place);
  places_.emplace_back(place, shown);
}

// Only a view is kept, so the characters must stay where they are until the writing is done. The
// same goes for what value() and values() lend.
void Lent::text(const boost::json::value* place, std::string_view text) { add(place, text); }

void Lent::value(const boost::json::value* place, const boost::json::value& value) { add(place, &value); }

void Lent::values(const boost::json::value* place, std::span<const boost::json::value> values) {
  add(place, values);
}

// The pointer returned points into the table, so a later add may invalidate it.
const Lent::Shown* Lent::at(const boost::json::value* place) const {
  if (!sorted_) {
    std::sort(places_.begin(), places_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted_ = true;
  }
  auto it = std::lower_bound(places_.begin(), places_.end(), place,
                             [](const auto& entry, const boost::json::value* p) { return entry.first < p; });
  // lower_bound gives the first entry not below `place`, which may belong to a later address,
  // hence the equality test.
  return it != places_.end() && it->first == place ? &it->second : nullptr;
}

namespace {

// Writes what `lent` lends in place of the nulls it names.
struct WriteLent {
  const Lent& lent;
  template <class Sink>
  bool operator()(Sink& sink, const boost::json::value& v) const {
    // Only nulls can be lent places, so other values cost no lookup. A null with no entry also
    // answers false and is written as an ordinary null.
    if (!v.is_null()) return false;
    const Lent::Shown* shown = lent.at(&v);
    if (shown == nullptr) return false;
    if (const auto* text = std::get_if<std::string_view>(shown)) {
      write_string(sink, *text);
    } else if (const auto* value = std::get_if<const boost::json::value*>(shown)) {
      // Written without the hook: nulls inside a lent value come out as nulls, even if their
      // addresses were lent too.
      write_value(sink, **value);
    } else {
      sink.put('[');
      bool first = true;
      for (const boost::json::value& e : std::get<std::span<const boost::json::value>>(*shown)) {
        if (!first) sink.put(',');
        first = false;
        write_value(sink, e);
      }
      sink.put(']');
    }
    return true;
  }
};

}  // namespace

void append_compact_json(std::string& out, const boost::json::value& value, const Lent& lent) {
  StringSink sink{out};
  write_value(sink, value, WriteLent{lent});
}

std::size_t compact_json_size(const boost::json::value& value, const Lent& lent) {
  CountSink sink;
  write_value(sink, value, WriteLent{lent});
  return sink.n;
}

void append_json_string(std::string& out, std::string_view text) {
  StringSink sink{out};
  write_string(sink, text);
}

std::size_t json_string_size(std::string_view text) {
  CountSink sink;
  write_string(sink, text);
  return sink.n;
}

namespace {

// The escape of one UTF-16 unit inside a JSON text that is itself the
// content of a JSON string: its backslash escaped once more.
template <class Sink>
void put_unit(Sink& sink, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[7] = {'\\', '\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
  sink.append(text, sizeof text);
}

template <class Sink>
void write_ascii_json_string(Sink& sink, std::string_view s) {
  sink.put('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // The ASCII run before this character takes the usual escapes, so a quote of the inner JSON
    // becomes `\"`.
    detail::write_string_content(sink, s.substr(start, i - start));
    const text::Decoded d = text::decode(s, i);
    if (d.code_point > 0xFFFF) {
      // U+1F600 leaves 0xF600 here: its top bits 0x3D give the unit d83d, its low ten bits 0x200
      // give de00.
      const std::uint32_t v = static_cast<std::uint32_t>(d.code_point) - 0x10000;
      put_unit(sink, 0xD800 + (v >> 10));
      put_unit(sink, 0xDC00 + (v & 0x3FF));
    } else {
      put_unit(sink, static_cast<std::uint32_t>(d.code_point));
    }
    i += d.length;
    start = i;
  }
  // What follows the last non-ASCII character, or the whole text when there was none.
  detail::write_string_content(sink, s.substr(start));
  sink.put('"');
}

}  // namespace

void append_ascii_json_string(std::string& out, std::string_view json_text) {
  StringSink sink{out};
  write_ascii_json_string(sink, json_text);
}

std::size_t ascii_json_string_size(std::string_view json_text) {
  CountSink sink;
  write_ascii_json_string(sink, json_text);
  return sink.n;
}

void append_json_double(std::string& out, double d) {
  char buf[40];
  out.append(buf, detail::format_double(buf, d));
}

std::size_t json_double_size(double d) {
  char buf[40];
  return detail::format_double(buf, d);
}

}  // namespace jsonio
