#pragma once
// The identity of one keyed operation, as the control plane's `claim_scope`
// reply names it.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"

namespace replay {

struct ReplayKey {
  std::string organization_id;
  std::string identity_id;
  std::string surface;
  std::string alias_revision_id;
  std::string caller_operation_sha256;
  std::string canonical_request_sha256;
  std::optional<std::string> guardrail_revision;

  bool operator==(const ReplayKey&) const = default;
  // Same caller operation (the first five fields), whatever the body.
  bool same_operation(const ReplayKey& other) const;
};

// Hashes with a seed drawn once per process.
struct ReplayKeyHash {
  std::size_t operator()(const ReplayKey& key) const;
};

// An object of the seven keys (the six texts required) or an array of
// exactly seven elements.
jsonio::Result<ReplayKey> read_replay_key(const boost::json::value& value);

}  // namespace replay
