#pragma once
// The explicit context cache step of an attempt on a Gemini rung. It asks
// the control plane what to do ("prepare_explicit_cache"), then does nothing,
// uses an existing resource (extending its expiry when granted, reported
// with "renew_explicit_cache"), or creates one at the provider and reports
// the creation ("finish_explicit_cache"). The result tells the attempt which
// rung to dispatch.
//
// Arguments passed by reference are borrowed until the returned awaitable
// completes.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "upstream/network/client.h"
#include "waterfall/google_cache/endpoint.h"
#include "waterfall/google_cache/failures.h"

namespace bridge {
class Bridge;
}  // namespace bridge

namespace waterfall::google_cache::execution {

// The control plane as the cache step calls it: one method with one JSON
// argument text, answered with one JSON text or a public error, with no time
// limit of its own. The server's control-plane bridge provides it.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> call(
      const char* method, std::string argument) = 0;
};

// The control-plane bridge of the application state as the cache step's
// control plane.
std::shared_ptr<ControlPlane> bridge_control_plane(std::shared_ptr<bridge::Bridge> bridge);

// The step: an overlaid rung, none (dispatch the rung unchanged) or a failure
// of class timeout or internal. Nothing is called unless the rung asks for
// an explicit cache, speaks the Gemini dialect, has no raw body, `skip` is
// clear and the rung's URL yields a cache endpoint.
boost::asio::awaitable<Outcome> execute(Clock::time_point deadline,
                                        const upstream::network::UpstreamClient& client,
                                        const deployment_wire::DeploymentWire& rung,
                                        std::string_view request_id,
                                        std::shared_ptr<ControlPlane> bridge, bool skip);

// The step past its gate, against a given endpoint.
boost::asio::awaitable<Outcome> execute_at(Clock::time_point deadline,
                                           const upstream::network::UpstreamClient& client,
                                           const deployment_wire::DeploymentWire& rung,
                                           const CacheEndpoint& endpoint,
                                           std::string_view request_id, ControlPlane& bridge);

// One control-plane call until the deadline: its reply text, or the internal
// failure on a lapse or a public error.
boost::asio::awaitable<common::Expected<std::string, errors::Failure>> callback(
    Clock::time_point deadline, ControlPlane& bridge, const char* method, std::string argument);

}  // namespace waterfall::google_cache::execution
