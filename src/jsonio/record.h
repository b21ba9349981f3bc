#pragma once
// Strict record readers. A record type declares its fields once, in declared
// order, and reads from either an object (keys in any order, unknown keys
// skipped, a key given twice refused) or a positional array (elements in
// declared order, later elements optional):
//
//   struct Point { std::string name; std::uint16_t x = 0; std::optional<double> w; };
//   const jsonio::Record<Point> kPoint("Point", {
//       jsonio::required("name", &Point::name),
//       jsonio::required("x", &Point::x),
//       jsonio::optional("w", &Point::w),
//   });
//   jsonio::Result<Point> p = kPoint.parse(text);
//
// Member types are read by `read_into` overloads; a record's own types (enums,
// nested records) add theirs in their namespace, where argument-dependent
// lookup finds them. Absent optional fields keep the member's default.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "jsonio/reader.h"
#include "jsonio/value_reader.h"

namespace jsonio {

inline void read_into(Reader& r, std::string& out) { out = r.read_string(); }
inline void read_into(Reader& r, bool& out) { out = r.read_bool(); }
inline void read_into(Reader& r, double& out) { out = r.read_f64(); }
inline void read_into(Reader& r, boost::json::value& out) { out = r.read_value(); }
inline void read_into(Reader& r, boost::json::object& out) {
  if (r.peek() != Kind::Object) r.fail_type("a map");
  out = std::move(r.read_value().get_object());
}

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void read_into(Reader& r, I& out) {
  if constexpr (std::is_unsigned_v<I>) {
    out = static_cast<I>(r.read_u64(integer_name<I>(), std::numeric_limits<I>::max()));
  } else {
    out = static_cast<I>(r.read_i64(integer_name<I>(), std::numeric_limits<I>::min(),
                                    std::numeric_limits<I>::max()));
  }
}

// null reads as none.
template <class T>
void read_into(Reader& r, std::optional<T>& out) {
  if (r.peek() == Kind::Null) {
    r.read_null();
    out.reset();
    return;
  }
  T v{};
  read_into(r, v);
  out = std::move(v);
}

template <class T>
void read_into(Reader& r, std::vector<T>& out) {
  out.clear();
  r.begin_array();
  while (r.next_element()) {
    T v{};
    try {
      read_into(r, v);
    } catch (ReadFailure& failure) {
      failure.error.within_index(out.size());
      throw;
    }
    out.push_back(std::move(v));
  }
}

// Where a record is read from. It only changes how an over-long positional
// form is refused: as a document ("struct X with N elements"), as an already
// parsed value ("fewer elements in array") or as buffered content ("N
// elements in sequence").
enum class Source { document, value, buffered };

template <class T>
struct Field {
  std::string_view key;
  bool required = false;
  std::function<void(Reader&, T&)> read;
};

template <class T, class M>
Field<T> required(std::string_view key, M T::*member) {
  return {key, true, [member](Reader& r, T& t) { read_into(r, t.*member); }};
}

template <class T, class M>
Field<T> optional(std::string_view key, M T::*member) {
  return {key, false, [member](Reader& r, T& t) { read_into(r, t.*member); }};
}

// A field read by a function of its own (for members that need checks or
// conversions beyond their type).
template <class T>
Field<T> custom(std::string_view key, bool is_required, std::function<void(Reader&, T&)> fn) {
  return {key, is_required, std::move(fn)};
}

// Stricter readings for records whose writers are known exactly.
struct RecordRules {
  // A key outside the declared fields is refused ("unknown field", naming
  // the key when it is an identifier: `unknown_field`).
  bool refuse_unknown_keys = false;
  // The positional-array form is refused.
  bool object_only = false;
};

// The fault of a key a strict record does not declare: "unknown field
// `<key>`" when the key is an identifier of at most 64 bytes
// (`text::is_wire_token`), which is a name, not a value; otherwise, since
// error texts never quote input, "unknown field" alone.
std::string unknown_field(std::string_view key);

template <class T>
class Record {
 public:
  Record(std::string_view name, std::initializer_list<Field<T>> fields, RecordRules rules = {})
      : Record(name, std::vector<Field<T>>(fields), rules) {}
  Record(std::string_view name, std::vector<Field<T>> fields, RecordRules rules = {})
      : name_(name), fields_(std::move(fields)), rules_(rules) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required) required_prefix_ = i + 1;
    }
  }

  std::string_view name() const { return name_; }

  std::size_t size() const { return fields_.size(); }

  // Reads the record at the reader's position.
  void read(Reader& r, T& out, Source source = Source::document) const {
    std::string expected = "struct " + std::string(name_);
    Kind k = r.peek();
    if (k == Kind::Object) {
      read_object(r, out);
    } else if (k == Kind::Array && !rules_.object_only) {
      read_array(r, out, expected, source);
    } else {
      r.fail_type(expected);
    }
  }

  // Reads one whole document holding the record.
  Result<T> parse(std::string_view text, ParseOptions options = {}) const {
    return read_text<T>(text, [this](Reader& r, T& out) { read(r, out); }, options);
  }

 private:
  void read_object(Reader& r, T& out) const {
    r.begin_object();
    std::vector<bool> seen(fields_.size(), false);
    std::string key;
    while (r.next_key(key)) {
      std::size_t i = index_of(key);
      if (i == fields_.size()) {
        if (rules_.refuse_unknown_keys) r.fail(unknown_field(key));
        r.skip();
        continue;
      }
      if (seen[i]) r.fail("duplicate field `" + std::string(fields_[i].key) + "`");
      seen[i] = true;
      read_field(r, i, out);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        in_member(i, [&] { r.fail("missing field `" + std::string(fields_[i].key) + "`"); });
      }
    }
  }

  void read_array(Reader& r, T& out, const std::string& expected, Source source) const {
    r.begin_array();
    std::size_t n = 0;
    while (r.next_element()) {
      if (n < fields_.size()) {
        read_field(r, n, out);
      } else {
        r.skip();
      }
      ++n;
    }
    std::string whole = expected + " with " + std::to_string(fields_.size()) + " elements";
    if (n < required_prefix_) {
      // Named by the position of the first required value that is missing.
      std::size_t missing = n;
      while (!fields_[missing].required) ++missing;
      r.fail("invalid length " + std::to_string(missing) + ", expected " + whole);
    }
    if (n > fields_.size()) {
      std::string too_long = whole;
      if (source == Source::value) too_long = "fewer elements in array";
      if (source == Source::buffered) {
        too_long = std::to_string(fields_.size()) + " elements in sequence";
      }
      r.fail("invalid length " + std::to_string(n) + ", expected " + too_long);
    }
  }

  void read_field(Reader& r, std::size_t i, T& out) const {
    in_member(i, [&] { fields_[i].read(r, out); });
  }

  // A fault inside the field, or the field's absence, is told as lying in
  // its member.
  template <class F>
  void in_member(std::size_t i, F&& read) const {
    try {
      read();
    } catch (ReadFailure& failure) {
      failure.error.within_key(fields_[i].key);
      throw;
    }
  }

  std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    return fields_.size();
  }

  std::string_view name_;
  std::vector<Field<T>> fields_;
  RecordRules rules_;
  std::size_t required_prefix_ = 0;
};

// Reads a nested record member with its Record declaration.
template <class T>
void read_record(Reader& r, const Record<T>& record, T& out,
                 Source source = Source::document) {
  record.read(r, out, source);
}

}  // namespace jsonio
