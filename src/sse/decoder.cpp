#include "sse/decoder.h"

#include <cstring>

#include "common/saturating.h"
#include "jsonio/reader.h"

namespace sse {

namespace {

common::Unexpected<std::string> error(std::string_view text) {
  return common::unexpected(std::string(text));
}

// Saturating, so a counter near the top can only fail the limit check.
// Provider lines are nearly always ASCII: skip it a word at a time and
// validate only from the first byte above 0x7F.
std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

common::Expected<std::string_view, std::string> decode_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  const std::size_t ascii = ascii_prefix(bytes);
  if (ascii < bytes.size() && !jsonio::valid_utf8(bytes.substr(ascii))) return error(kInvalidUtf8);
  return bytes;
}

std::optional<Field> line_field(std::string_view line) {
  if (line.front() == ':') return std::nullopt;
  Field field{line, {}};
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field.name = line.substr(0, colon);
    field.value = line.substr(colon + 1);
    if (!field.value.empty() && field.value.front() == ' ') field.value.remove_prefix(1);
  }
  return field;
}

void SseDecoder::append_data(std::string_view value) {
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
}

void SseDecoder::end_event(Events& out) {
  if (has_data_) {
    SseEvent ev;
    ev.event = std::move(event_name_);
    ev.data = std::move(data_);
    out.push_back(std::move(ev));
  }
  data_.clear();
  has_data_ = false;
  event_name_.reset();
  event_bytes_ = 0;
}

common::Expected<common::Ok, std::string> SseDecoder::take_line(std::string_view raw,
                                                                Events& out) {
  auto decoded = decode_line(raw);
  if (!decoded) return common::unexpected(std::move(decoded.error()));
  std::string_view line = *decoded;
  if (line.empty()) {
    end_event(out);
    return common::Ok{};
  }
  std::optional<Field> field = line_field(line);
  if (!field) return common::Ok{};
  if (field->name == "data") {
    append_data(field->value);
  } else if (field->name == "event") {
    event_name_.emplace(field->value);
  }
  return common::Ok{};
}

common::Expected<Events, std::string> SseDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  Events out;
  for (;;) {
    std::size_t pending = buffer_.size() - start_;
    const char* base = buffer_.data() + start_;
    const void* lf = pending > scan_ ? std::memchr(base + scan_, '\n', pending - scan_) : nullptr;
    if (lf == nullptr) {
      scan_ = pending;
      if (common::saturating_add(event_bytes_, pending) > limit_) return error(kEventTooLarge);
      break;
    }
    std::size_t line_len = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    event_bytes_ = common::saturating_add(event_bytes_, line_len + 1);
    if (event_bytes_ > limit_) return error(kEventTooLarge);
    std::string_view raw(base, line_len);
    start_ += line_len + 1;
    scan_ = 0;
    auto taken = take_line(raw, out);
    if (!taken) return common::unexpected(std::move(taken.error()));
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
    // Room a long line took goes back once the line is decoded: a stream
    // that waits for its client keeps only the bytes still to decode.
    if (buffer_.capacity() > kKeptBufferCapacity && buffer_.size() < buffer_.capacity() / 4) buffer_.shrink_to_fit();
  }
  return out;
}

common::Expected<std::optional<SseEvent>, std::string> SseDecoder::finish() {
  std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
  if (!rest.empty()) {
    event_bytes_ = common::saturating_add(event_bytes_, rest.size());
    if (event_bytes_ > limit_) return error(kEventTooLarge);
    auto decoded = decode_line(rest);
    if (!decoded) return common::unexpected(std::move(decoded.error()));
    std::string_view line = *decoded;
    if (line.size() > 4 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      append_data(value);
    } else if (!line.empty() && line.front() != ':') {
      return error(kIncompleteField);
    }
  }
  buffer_.clear();
  start_ = 0;
  scan_ = 0;
  Events out;
  end_event(out);
  if (out.empty()) return std::optional<SseEvent>{};
  return std::optional<SseEvent>{std::move(out.front())};
}

}  // namespace sse
