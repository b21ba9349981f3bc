#pragma once
// The record of gateway tool-search calls a relay holds back from the client.
// The relay's event guard fills it while the stream runs; the attempt ladder
// takes the withheld calls for a tool-search round, or fails the attempt when
// they overflowed their bound.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors/failure.h"

namespace tool_search {

// At most this many calls, and this many raw argument bytes in all, are held.
inline constexpr std::size_t kMaxWithheldCalls = 8;
inline constexpr std::uint64_t kMaxWithheldBytes = 65'536;

struct WithheldSearchCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // raw text
  std::uint32_t index = 0;

  bool operator==(const WithheldSearchCall&) const = default;
};

struct ToolSearchWithholder {
  // The gateway's tool-search tool name; absent turns withholding off.
  std::optional<std::string> tool_name;
  std::vector<WithheldSearchCall> withheld;
  // Started search calls not completed yet.
  std::set<std::uint32_t> indices;
  // Raw argument bytes of every completed search call seen (saturating).
  std::uint64_t withheld_bytes = 0;
  bool overflowed = false;
};

// "gateway tool search calls exceeded the per-dial bound": class internal,
// neither retryable on the same deployment nor fail-over eligible.
errors::Failure withheld_overflow_failure();

}  // namespace tool_search
