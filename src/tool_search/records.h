#pragma once
// Gateway-run tool search records: the admission's `tool_search` setting, the
// rounds the control plane ran and its answer to `tool_search_round`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "deployment_wire/deployment_wire.h"
#include "jsonio/reader.h"

namespace tool_search {

inline constexpr std::uint32_t kDefaultMaxRounds = 3;

struct ToolSearchAdmission {
  std::string tool_name;  // calls of exactly this tool are the model's searches
  std::uint32_t deferred = 0;
  std::string surface_shape;
  std::uint32_t max_rounds = kDefaultMaxRounds;

  bool operator==(const ToolSearchAdmission&) const = default;
};

struct ToolSearchRound {
  std::string call_id;
  std::optional<std::string> query;
  std::optional<std::string> pattern;
  std::vector<std::string> matched;
  std::vector<boost::json::value> matched_tools;  // kept verbatim
  std::optional<std::string> declared_name;

  // A pattern and no query; every other round searches by query.
  bool is_pattern_round() const { return pattern && !query; }

  bool operator==(const ToolSearchRound&) const = default;
};

struct ToolSearchRoundReply {
  deployment_wire::DeploymentWire wire;
  std::vector<ToolSearchRound> rounds;
  bool exhausted = false;
};

// Objects only; unknown keys skipped, repeated keys refused.
void read_into(jsonio::Reader& r, ToolSearchAdmission& out);
void read_into(jsonio::Reader& r, ToolSearchRound& out);

// The admission's `tool_search` value: null gives none.
jsonio::Result<std::optional<ToolSearchAdmission>> read_tool_search(const boost::json::value& value);
// The successful `tool_search_round` answer, as buffered text; the values
// it builds (the replacement rung's payload among them) are charged to
// `claim` as they are built.
jsonio::Result<ToolSearchRoundReply> parse_round_reply(std::string_view text, jsonio::Claim* claim = nullptr);

}  // namespace tool_search
