/*
 * Collects bytes in a string whose growth is checked against a limit. Direct writes report a
 * refusal at once, but the JSON writer's put and append return nothing, so a refusal there is kept
 * in sink_failed_ until result_of_sink turns it into an error. After a failure the flag, not the
 * buffer's content, tells whether the text is complete.
 */
#include "capture/budget/encode/limited.h"

#include <algorithm>
#include <charconv>

#include "jsonio/compact_json.h"
#include "jsonio/compact_json_writer.h"

namespace capture::budget::encode {

namespace {

WriteResult exceeded() { return common::unexpected(std::string(kBudgetExceeded)); }

}  // namespace

bool Limited::reserve_for(std::size_t n) {
  // Compared this way round, the subtraction cannot wrap and a huge n cannot overflow the sum
  // below.
  std::uint64_t room = limit_ > buffer_.size() ? limit_ - buffer_.size() : 0;
  if (room < n) return false;
  std::size_t need = buffer_.size() + n;
  if (need > buffer_.capacity()) {
    std::uint64_t target = std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(buffer_.capacity()), need);
    // Capping cannot drop the target below need, since need was just shown to fit the limit. With
    // capacity 100, size 90, limit 150 and n = 20, need is 110, doubling gives 200 and the cap
    // makes it 150.
    target = std::min<std::uint64_t>(target, limit_);
    // A fresh string reserves exactly what is asked (past its inline room);
    // growing in place would let the library double past the limit.
    std::string grown;
    grown.reserve(static_cast<std::size_t>(target));
    grown.append(buffer_);
    buffer_.swap(grown);
  }
  return true;
}

WriteResult Limited::write(std::string_view bytes) {
  if (bytes.empty()) return common::Ok{};
  if (!reserve_for(bytes.size())) return exceeded();
  buffer_.append(bytes);
  return common::Ok{};
}

void Limited::put_slow(char c) {
  if (sink_failed_ || !reserve_for(1)) {
    sink_failed_ = true;
    return;
  }
  buffer_.push_back(c);
}

void Limited::append_slow(const char* p, std::size_t n) {
  if (n == 0) return;
  if (sink_failed_ || !reserve_for(n)) {
    sink_failed_ = true;
    return;
  }
  buffer_.append(p, n);
}

WriteResult Limited::result_of_sink() {
  if (!sink_failed_) return common::Ok{};
  // Clearing the flag lets the next JSON write report only its own outcome; bytes already appended
  // stay in the buffer.
  sink_failed_ = false;
  return exceeded();
}

WriteResult Limited::write_json(const boost::json::value& value) {
  ::jsonio::detail::write_value(*this, value);
  return result_of_sink();
}

WriteResult Limited::write_string(std::string_view text) {
  ::jsonio::detail::write_string(*this, text);
  return result_of_sink();
}

WriteResult Limited::write_optional_string(const std::optional<std::string>& text) {
  if (!text) return write("null");
  return write_string(*text);
}

WriteResult Limited::write_optional_string(std::optional<std::string_view> text) {
  if (!text) return write("null");
  return write_string(*text);
}

WriteResult Limited::write_u64(std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

WriteResult Limited::write_f64(double d) {
  char buf[40];
  return write(std::string_view(buf, ::jsonio::detail::format_double(buf, d)));
}

WriteResult Limited::write_optional_f64(const std::optional<double>& d) {
  if (!d) return write("null");
  return write_f64(*d);
}

WriteResult Limited::write_bool(bool b) { return write(b ? "true" : "false"); }

std::optional<std::string> encode(const boost::json::value& value, std::uint64_t limit) {
  Limited out(limit);
  if (!out.write_json(value)) return std::nullopt;
  return out.take();
}

}  // namespace capture::budget::encode
