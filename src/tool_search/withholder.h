#pragma once
// Holds back the model's calls of the gateway's search tool during one dial:
// the client never sees them; the control plane answers them between dials.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "events/event.h"

namespace tool_search {

inline constexpr std::size_t kMaxHeldCalls = 8;
inline constexpr std::uint64_t kMaxHeldArgumentBytes = 65'536;

struct WithheldSearchCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // the raw text as streamed
  std::uint32_t index = 0;

  bool operator==(const WithheldSearchCall&) const = default;
};

class ToolSearchWithholder {
 public:
  // Holds calls of `tool_name`; an empty name leaves the holder disarmed.
  void arm(std::string_view tool_name);
  bool armed() const { return tool_name_.has_value(); }

  // False when the event is held back (or dropped past the bounds).
  bool pass(const events::Event& event);

  const std::vector<WithheldSearchCall>& held() const { return held_; }
  bool has_calls_in_flight() const { return !in_flight_.empty(); }
  std::uint64_t held_argument_bytes() const { return held_bytes_; }
  // Set once a call passed the per-dial bounds; stays set.
  bool overflowed() const { return overflow_; }

  // The held calls as the `tool_search_round` argument lists them:
  // [{"call_id","name","arguments"}, ...].
  boost::json::array calls_json() const;

 private:
  std::vector<WithheldSearchCall> held_;
  std::optional<std::string> tool_name_;
  std::set<std::uint32_t> in_flight_;
  std::uint64_t held_bytes_ = 0;
  bool overflow_ = false;
};

}  // namespace tool_search
