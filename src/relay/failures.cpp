#include "relay/failures.h"

#include "dialects/readers.h"
#include "upstream/client_error.h"

namespace relay {

using errors::Failure;
using errors::FailureClass;

Failure deadline_failure() { return Failure::make(FailureClass::timeout, std::string(kDeadlineMessage)); }

Failure read_timeout_failure() {
  Failure f = Failure::make(FailureClass::transport, std::string(kTransportMessage));
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  return f;
}

Failure first_token_failure() {
  Failure f = Failure::make(FailureClass::timeout, std::string(kFirstTokenMessage));
  f.failover_eligible = true;
  return f;
}

Failure stalled_failure() {
  Failure f = Failure::make(FailureClass::transport, std::string(kStalledMessage));
  f.failover_eligible = true;
  return f;
}

Failure body_read_failure(const upstream::network::TransportError& error) {
  Failure f = read_timeout_failure();
  f.provider_detail = upstream::client_error_detail("stream", error);
  return f;
}

Failure decoder_failure(std::string text) { return dialects::malformed(std::move(text)); }

Failure stream_timeout_failure(Clock::time_point deadline) {
  if (Clock::now() >= deadline) return deadline_failure();
  return read_timeout_failure();
}

}  // namespace relay
