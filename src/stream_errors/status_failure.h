#pragma once
// The failure of a non-success HTTP status from a provider. Shared by the
// stream-error classifier (a code may be a status written in decimal) and
// the upstream transport (upstream::transport_failure).

#include <cstdint>

#include "errors/failure.h"

namespace stream_errors {

errors::Failure http_status_failure(std::uint16_t status);

}  // namespace stream_errors
