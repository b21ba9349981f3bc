/*
 * Serializes Boost.JSON values, strings and doubles to JSON text without whitespace. The writers
 * are templates over a sink: one sink appends to a string and the other only counts, so a reported
 * size comes from the same steps as the text itself. Doubles go through `format_double` in both
 * cases, which fixes their spelling independently of the library's own serializer.
 */
#include "encode/compact_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace encode {

namespace {

// Escape form of each byte below 0x20 and of '"' and '\\'; 0 means copy.
struct EscapeTable {
  // Entries the constructor leaves alone stay 0, so bytes from 0x80 up are copied as they are and
  // UTF-8 text is not escaped.
  unsigned char len[256];
  char text[256][7];
  constexpr EscapeTable() : len(), text() {
    const char* hex = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      len[c] = 6;
      text[c][0] = '\\';
      text[c][1] = 'u';
      text[c][2] = '0';
      text[c][3] = '0';
      text[c][4] = hex[c >> 4];
      text[c][5] = hex[c & 15];
    }
    auto short_form = [&](int c, char e) {
      len[c] = 2;
      text[c][0] = '\\';
      text[c][1] = e;
    };
    // These must follow the loop, because they replace its long form for five control bytes. Only
    // the length shrinks to 2; the leftover characters behind it are not read.
    short_form('\n', 'n');
    short_form('\r', 'r');
    short_form('\t', 't');
    short_form('\b', 'b');
    short_form('\f', 'f');
    short_form('"', '"');
    short_form('\\', '\\');
  }
};
constexpr EscapeTable kEscapes;

// Writes d into buf (at least 32 bytes) and returns the length.
std::size_t format_double(char* buf, double d) {
  // JSON has no spelling for infinities or NaN, so they are written as null.
  if (!std::isfinite(d)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  if (d == 0) {
    // Negative zero compares equal to 0, so only the sign bit can tell it apart.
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
  // Collects the digits without the point: 1234.5 arrives as 1.2345e+03 and leaves "12345" with
  // exponent 3.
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
    // `from_chars` accepts a minus sign but not a plus, so the plus is skipped first.
    if (*p == '+') ++p;
    std::from_chars(p, sci + n, exp);
  }
  char* out = buf;
  if (negative) *out++ = '-';
  // Exponents from -5 to 15 are written out in full and others in scientific form: 1e15 gives
  // 1000000000000000.0, while 1e16 gives 1e+16.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      *out++ = '0';
      *out++ = '.';
      // For 0.00123 the exponent is -3, so two zeros go between the point and the digits 123.
      for (int z = 0; z < -exp - 1; ++z) *out++ = '0';
      for (std::size_t k = 0; k < nd; ++k) *out++ = digits[k];
    } else {
      std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
      // Zeros fill integer places beyond the known digits: 1500 has digits "15" and exponent 3,
      // giving 1500 and then ".0", which keeps the number recognizable as a double.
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
    // The exponent is printed again without padding, so 1e-07 becomes 1e-7.
    auto r = std::to_chars(out, out + 8, exp < 0 ? -exp : exp);
    out = r.ptr;
  }
  return static_cast<std::size_t>(out - buf);
}

// Copies runs of plain bytes in one piece and breaks only at a byte that needs escaping. For ab"c
// it appends ab, then the escaped quote, then c as the last run after the loop.
template <class Sink>
void write_string(Sink& sink, std::string_view s) {
  sink.put('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kEscapes.len[c] != 0) {
      sink.append(s.data() + start, i - start);
      sink.append(kEscapes.text[c], kEscapes.len[c]);
      start = i + 1;
    }
  }
  sink.append(s.data() + start, s.size() - start);
  sink.put('"');
}

// Recurses into arrays and objects and writes members in the object's own iteration order, without
// sorting. Integers get no fraction, so the integer 1 and the double 1.0 stay distinct.
template <class Sink>
void write_value(Sink& sink, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: sink.append("null", 4); return;
    case boost::json::kind::bool_:
      if (v.get_bool()) sink.append("true", 4);
      else sink.append("false", 5);
      return;
    case boost::json::kind::int64: {
      // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot
      // run out of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      sink.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      sink.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case boost::json::kind::double_: {
      char buf[40];
      sink.append(buf, format_double(buf, v.get_double()));
      return;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      write_string(sink, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      sink.put('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) sink.put(',');
        first = false;
        write_value(sink, e);
      }
      sink.put(']');
      return;
    }
    case boost::json::kind::object: {
      sink.put('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) sink.put(',');
        first = false;
        write_string(sink, std::string_view(m.key().data(), m.key().size()));
        sink.put(':');
        write_value(sink, m.value());
      }
      sink.put('}');
      return;
    }
  }
}

// Holds a reference, so the target string must outlive the sink.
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

// Adds to what `out` already holds, so callers can build a larger text around the value.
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

// Walks the value as the writer does but builds no output string.
std::size_t compact_json_size(const boost::json::value& value) {
  CountSink sink;
  write_value(sink, value);
  return sink.n;
}

void append_json_string(std::string& out, std::string_view text) {
  StringSink sink{out};
  write_string(sink, text);
}

// The count includes both quotes and the escapes: a"b takes 6 bytes.
std::size_t json_string_size(std::string_view text) {
  CountSink sink;
  write_string(sink, text);
  return sink.n;
}

void append_json_double(std::string& out, double d) {
  char buf[40];
  out.append(buf, format_double(buf, d));
}

// Formats into a scratch buffer, since the length depends on the shortest digits.
std::size_t json_double_size(double d) {
  char buf[40];
  return format_double(buf, d);
}

}  // namespace encode
