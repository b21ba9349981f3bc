/*
 * Cuts an incoming byte stream into length-prefixed binary messages and turns each into an event.
 * Bytes wait in buffer_ until feed sees a whole message, which parse_message checks and splits
 * into headers and payload. The headers supply the event name and the payload becomes the data.
 * Call finish after the last feed: it fails if a partial message is still buffered.
 */
#include "eventstream/decoder.h"

#include "eventstream/crc32.h"
#include "jsonio/reader.h"

namespace eventstream {

namespace {

common::Unexpected<std::string> error(std::string_view text) {
  return common::unexpected(std::string(text));
}

// Does no bounds check: the caller must make sure that four bytes exist from at onwards.
std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint16_t be16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

bool length_valid(std::uint32_t total) {
  return total >= kMinMessageLength && total <= kMaxMessageLength;
}

// Fixed value widths by header type; 6 and 7 carry a 2-byte length instead.
constexpr int kFixedWidth[10] = {0, 0, 1, 2, 4, 8, -1, -1, 8, 16};

}  // namespace

common::Expected<Headers, std::string> parse_headers(std::string_view section) {
  Headers out;
  std::size_t pos = 0;
  while (pos < section.size()) {
    std::size_t name_len = static_cast<unsigned char>(section[pos]);
    ++pos;
    // The extra byte is the type that follows the name, so this one test also covers the read of
    // section[pos] below.
    if (section.size() - pos < name_len + 1) return error(kHeaderTruncated);
    std::string_view name = section.substr(pos, name_len);
    if (!jsonio::valid_utf8(name)) return error(kHeaderNameUtf8);
    pos += name_len;
    unsigned type = static_cast<unsigned char>(section[pos]);
    ++pos;
    if (type > 9) return error(kHeaderTypeUnsupported);
    std::size_t left = section.size() - pos;
    if (kFixedWidth[type] >= 0) {
      std::size_t width = static_cast<std::size_t>(kFixedWidth[type]);
      if (width > left) return error(kHeaderTruncated);
      // Fixed-width values are stepped over and their headers are not returned; the width matters
      // only for finding the next header.
      pos += width;
      continue;
    }
    if (left < 2) return error(kHeaderTruncated);
    std::size_t len = be16(section, pos);
    pos += 2;
    if (len > left - 2) return error(kHeaderTruncated);
    std::string_view value = section.substr(pos, len);
    pos += len;
    // Type 6 has the same length layout but is skipped; only type 7 values are checked as UTF-8
    // and kept.
    if (type == 7) {
      if (!jsonio::valid_utf8(value)) return error(kHeaderValueUtf8);
      out.emplace_back(name, value);
    }
  }
  return out;
}

// Expects exactly one complete message, since fixed offsets are read without a length test; feed
// makes that test first.
common::Expected<sse::SseEvent, std::string> parse_message(std::string_view message) {
  const std::uint32_t total = static_cast<std::uint32_t>(message.size());
  const std::uint32_t headers_len = be32(message, 4);
  if (crc32(message.substr(0, 8)) != be32(message, 8)) return error(kPreludeChecksum);
  // This checksum covers all but the last four bytes, including the prelude and its own checksum.
  if (crc32(message.substr(0, total - 4)) != be32(message, total - 4)) {
    return error(kMessageChecksum);
  }
  // The 64-bit sum keeps a huge header length from wrapping past the test. A 40-byte message
  // allows at most 24 header bytes, which leaves a payload of 40 - 24 - 16 = 0.
  if (std::uint64_t{12} + headers_len > std::uint64_t{total} - 4) return error(kHeadersOverflow);
  auto headers = parse_headers(message.substr(12, headers_len));
  if (!headers) return common::unexpected(std::move(headers.error()));
  std::string_view payload = message.substr(12 + headers_len, total - headers_len - 16);
  if (!jsonio::valid_utf8(payload)) return error(kPayloadUtf8);

  std::optional<std::string_view> event_type, message_type, exception_type;
  // When a header name occurs more than once, the last value wins.
  for (const auto& [name, value] : *headers) {
    if (name == ":event-type") event_type = value;
    else if (name == ":message-type") message_type = value;
    else if (name == ":exception-type") exception_type = value;
  }
  sse::SseEvent ev;
  // An exception message is named by its exception type alone: without one, the event name stays
  // unset even if an event type is present.
  if (message_type == std::string_view("exception")) {
    if (exception_type) ev.event.emplace(*exception_type);
  } else if (event_type) {
    ev.event.emplace(*event_type);
  } else if (exception_type) {
    ev.event.emplace(*exception_type);
  }
  ev.data.assign(payload);
  return ev;
}

// Returns the messages completed so far, possibly none. An error discards the events decoded in
// the same call and leaves buffer_ as it is, so another feed meets the same error again.
common::Expected<std::vector<sse::SseEvent>, std::string> EventStreamDecoder::feed(
    std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<sse::SseEvent> out;
  std::size_t start = 0;
  for (;;) {
    std::string_view pending(buffer_.data() + start, buffer_.size() - start);
    if (pending.size() < 4) break;
    // A wrong length prefix is refused as soon as its four bytes are here.
    std::uint32_t total = be32(pending, 0);
    if (!length_valid(total)) return error(kLengthInvalid);
    if (pending.size() < kMinMessageLength || pending.size() < total) break;
    auto ev = parse_message(pending.substr(0, total));
    if (!ev) return common::unexpected(std::move(ev.error()));
    out.push_back(std::move(*ev));
    start += total;
  }
  // Erased once after the loop, because the views in the loop point into buffer_ and start already
  // marks what has been consumed.
  if (start > 0) buffer_.erase(0, start);
  return out;
}

common::Expected<std::optional<sse::SseEvent>, std::string> EventStreamDecoder::finish() {
  if (!buffer_.empty()) return error(kEndedInsideMessage);
  return std::optional<sse::SseEvent>{};
}

}  // namespace eventstream
