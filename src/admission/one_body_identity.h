#pragma once
// The first six keys of every one-body admission document (audio, images,
// embeddings, decisions): the request's identity that its served headers
// carry, and the ladder of rungs.

#include <string>
#include <vector>

#include "deployment_wire/deployment_wire.h"

namespace admission {

struct OneBodyIdentity {
  std::string request_id;
  std::string alias;
  std::string alias_revision_id;
  std::string exact_model_id;
  std::string route_reason;
  std::vector<deployment_wire::DeploymentWire> route;

  bool operator==(const OneBodyIdentity&) const = default;
};

}  // namespace admission
