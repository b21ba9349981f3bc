/*
 * Words a transport error by its origin: a nonzero curl code is converted for the shared
 * classifier, and a zero code falls back to the error's own kind.
 */
#include "upstream/client_error.h"

#include "upstream/transport_failure.h"

namespace upstream {

namespace {

// The kind is not carried over, so call this only for a nonzero curl code.
ClientError as_client_error(const network::TransportError& e) {
  ClientError c;
  c.code = static_cast<CURLcode>(e.curl_code);
  c.connected = e.connected;
  c.response_started = e.response_started;
  c.cause = e.cause;
  return c;
}

}  // namespace

std::string_view client_error_kind(const network::TransportError& error) {
  if (error.curl_code != 0) return transport_error_kind(as_client_error(error));
  return network::kind_text(error.kind);
}

std::string client_error_detail(std::string_view phase, const network::TransportError& error) {
  if (error.curl_code != 0) return transport_error_detail(phase, as_client_error(error));
  return transport_error_detail(phase, network::kind_text(error.kind), error.cause);
}

}  // namespace upstream
