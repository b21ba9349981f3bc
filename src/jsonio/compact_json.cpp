#include "jsonio/compact_json.h"
#include "jsonio/compact_json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace jsonio {

namespace detail {

std::size_t format_double(char* buf, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  if (d == 0) {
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
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp = 0;
  {
    const char* p = sci + e_pos + 1;
    if (*p == '+') ++p;
    std::from_chars(p, sci + n, exp);
  }
  char* out = buf;
  if (negative) *out++ = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int z = 0; z < -exp - 1; ++z) *out++ = '0';
      for (std::size_t k = 0; k < nd; ++k) *out++ = digits[k];
    } else {
      std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
      for (std::size_t k = 0; k < int_digits; ++k) *out++ = k < nd ? digits[k] : '0';
      *out++ = '.';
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
    auto r = std::to_chars(out, out + 8, exp < 0 ? -exp : exp);
    out = r.ptr;
  }
  return static_cast<std::size_t>(out - buf);
}

}  // namespace detail

namespace {

using detail::write_string;
using detail::write_value;

struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void append(const char* p, std::size_t n) { out.append(p, n); }
};

struct CountSink {
  std::size_t n = 0;
  void put(char) { ++n; }
  void append(const char*, std::size_t k) { n += k; }
};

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

void append_json_string(std::string& out, std::string_view text) {
  StringSink sink{out};
  write_string(sink, text);
}

std::size_t json_string_size(std::string_view text) {
  CountSink sink;
  write_string(sink, text);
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
