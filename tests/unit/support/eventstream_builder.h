#pragma once
// Builds AWS event-stream messages for tests: typed headers, payload, and the
// prelude and message checksums.
#include <cstdint>
#include <string>
#include <string_view>

#include "eventstream/crc32.h"

namespace testing_support {

inline void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One string header (type 7).
inline std::string string_header(std::string_view name, std::string_view value) {
  std::string h;
  h.push_back(static_cast<char>(name.size()));
  h.append(name);
  h.push_back(7);
  put_be(h, value.size(), 2);
  h.append(value);
  return h;
}

// A header of any type with its raw value bytes (length prefix included for
// types 6 and 7 when the caller wants it).
inline std::string raw_header(std::string_view name, std::uint8_t type, std::string_view value) {
  std::string h;
  h.push_back(static_cast<char>(name.size()));
  h.append(name);
  h.push_back(static_cast<char>(type));
  h.append(value);
  return h;
}

inline std::string eventstream_message(std::string_view headers, std::string_view payload) {
  std::string m;
  const std::uint64_t total = 16 + headers.size() + payload.size();
  put_be(m, total, 4);
  put_be(m, headers.size(), 4);
  put_be(m, eventstream::crc32(m), 4);
  m.append(headers);
  m.append(payload);
  put_be(m, eventstream::crc32(m), 4);
  return m;
}

// A Bedrock-style event message: ":event-type" and ":message-type" "event".
inline std::string bedrock_event(std::string_view type, std::string_view json) {
  return eventstream_message(string_header(":event-type", type) +
                                 string_header(":content-type", "application/json") +
                                 string_header(":message-type", "event"),
                             json);
}

}  // namespace testing_support
