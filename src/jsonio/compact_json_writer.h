#pragma once
// The compact JSON writer over any byte sink, for writers that need their own
// output (a bounded buffer, a counter). A sink has `put(char)` and
// `append(const char*, std::size_t)`. compact_json.h is the usual entry.

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace jsonio::detail {

// A sink that appends to a string, and one that only counts.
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

// Escape form of each byte below 0x20 and of '"' and '\\'; 0 means copy.
struct EscapeTable {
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

// Writes d into buf (at least 40 bytes) in the writer's float form and
// returns the length.
std::size_t format_double(char* buf, double d);

// The content of a JSON string holding `s`, without its quotes.
template <class Sink>
void write_string_content(Sink& sink, std::string_view s) {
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
}

template <class Sink>
void write_string(Sink& sink, std::string_view s) {
  sink.put('"');
  write_string_content(sink, s);
  sink.put('"');
}

// Writes nothing in place of any value. A writer that writes some values
// from elsewhere passes a hook that answers true where it wrote one.
struct WriteInPlace {
  template <class Sink>
  bool operator()(Sink&, const boost::json::value&) const {
    return false;
  }
};

template <class Sink, class Hook = WriteInPlace>
void write_value(Sink& sink, const boost::json::value& v, const Hook& hook = {}) {
  if (hook(sink, v)) return;
  switch (v.kind()) {
    case boost::json::kind::null: sink.append("null", 4); return;
    case boost::json::kind::bool_:
      if (v.get_bool()) sink.append("true", 4);
      else sink.append("false", 5);
      return;
    case boost::json::kind::int64: {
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
        write_value(sink, e, hook);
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
        write_value(sink, m.value(), hook);
      }
      sink.put('}');
      return;
    }
  }
}

}  // namespace jsonio::detail
