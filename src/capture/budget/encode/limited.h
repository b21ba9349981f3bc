#pragma once
// A byte buffer that refuses to grow past a limit, and the compact JSON
// writer over it. Capture records are written through it so that a record
// over its storage budget fails instead of being cut.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"

namespace capture::budget::encode {

inline constexpr std::string_view kBudgetExceeded = "capture record exceeds storage budget";

// Success, or the message of the write that failed.
using WriteResult = common::Expected<common::Ok, std::string>;

class Limited {
 public:
  explicit Limited(std::uint64_t limit) : limit_(limit) {}

  std::uint64_t limit() const { return limit_; }
  std::size_t size() const { return buffer_.size(); }
  const std::string& bytes() const { return buffer_; }
  // The written bytes; the buffer is empty afterwards.
  std::string take() { return std::move(buffer_); }

  // All of `bytes`, or nothing when they would pass the limit.
  WriteResult write(std::string_view bytes);

  // JSON pieces. A value that does not fit may leave part of its text
  // behind; the caller discards the buffer after any failure.
  WriteResult write_json(const boost::json::value& value);
  WriteResult write_string(std::string_view text);  // quoted and escaped
  WriteResult write_optional_string(const std::optional<std::string>& text);
  WriteResult write_optional_string(std::optional<std::string_view> text);
  WriteResult write_u64(std::uint64_t n);
  WriteResult write_f64(double d);  // null when not finite
  WriteResult write_optional_f64(const std::optional<double>& d);
  WriteResult write_bool(bool b);

  // The byte sink of the JSON writer: appends while the limit allows and
  // remembers the first refusal.
  void put(char c) {
    if (buffer_.size() < buffer_.capacity() && buffer_.size() < limit_) buffer_.push_back(c);
    else put_slow(c);
  }
  void append(const char* p, std::size_t n) {
    if (n <= buffer_.capacity() - buffer_.size() && n <= limit_ - std::min<std::uint64_t>(limit_, buffer_.size())) {
      buffer_.append(p, n);
    } else {
      append_slow(p, n);
    }
  }

 private:
  void put_slow(char c);
  void append_slow(const char* p, std::size_t n);
  bool reserve_for(std::size_t n);
  WriteResult result_of_sink();

  std::string buffer_;
  std::uint64_t limit_;
  bool sink_failed_ = false;
};

// The value's compact text when it is at most `limit` bytes long.
std::optional<std::string> encode(const boost::json::value& value, std::uint64_t limit);

}  // namespace capture::budget::encode
