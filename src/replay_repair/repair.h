#pragma once
// Repair of a Responses request whose replayed encrypted reasoning a
// provider refused: the reactive repair strips every encrypted reasoning
// item after a refusal and remembers the refused payloads; the proactive one
// strips remembered payloads before a request of the same caller scope is
// sent. One record per attempt, owned by the attempt ladder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"
#include "replay_repair/memory.h"

namespace replay_repair {

// The `encrypted_content` texts of the body's reasoning items, in order.
std::vector<std::string_view> encrypted_payloads(const boost::json::value& body);

class AttemptRepair {
 public:
  // `body_override` is the ladder's replacement body for the rung.
  AttemptRepair(const std::optional<std::string>& memory_scope, std::string_view request_id,
                const deployment_wire::DeploymentWire& rung,
                std::optional<boost::json::value>& body_override, ReplayRepairMemory& memory = MEMORY());
  AttemptRepair(const AttemptRepair&) = delete;
  AttemptRepair& operator=(const AttemptRepair&) = delete;
  // Reports an accepted stripped attempt: one line, and a counter for the
  // reactive and proactive modes.
  ~AttemptRepair();

  // Whether `strip_remembered` would look for remembered payloads, on a
  // copy of the rung's payload that its caller charges first.
  bool may_strip_remembered() const;
  void strip_remembered();
  void mark_repair_retry();
  void mark_accepted() { accepted_ = true; }
  // True when the body was repaired and a retry with it can succeed.
  bool repair_after(const errors::Failure& failure);

  bool stripped() const { return stripped_; }
  bool reactive() const { return reactive_; }
  bool proactive() const { return proactive_; }
  std::uint64_t proactive_strips() const { return proactive_strips_; }
  std::uint64_t reactive_strips() const { return reactive_strips_; }

 private:
  const boost::json::value& current_body() const;

  const std::optional<std::string>& scope_;
  std::string_view request_id_;
  const deployment_wire::DeploymentWire& rung_;
  std::optional<boost::json::value>& override_;
  ReplayRepairMemory& memory_;
  std::uint64_t proactive_strips_ = 0;
  std::uint64_t reactive_strips_ = 0;
  bool stripped_ = false;
  bool proactive_ = false;
  bool reactive_ = false;
  bool accepted_ = false;
};

// The payloads a provider's refusal names: those matching the quoted
// fragment ("prefix...suffix" or whole); all of them when none match or
// nothing is quoted.
std::vector<std::string_view> rejected_payloads(const std::optional<std::string>& provider_detail,
                                                const std::vector<std::string_view>& payloads);

}  // namespace replay_repair
