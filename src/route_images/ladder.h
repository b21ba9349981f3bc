#pragma once
// The ladder of the one-body JSON routes (images, embeddings): before each
// attempt the control plane picks the rung ("start_attempt"); one provider
// request is opened on it, its whole reply read within the rung's timeout,
// the request deadline and 64 MiB, and checked by the route. A failed
// attempt is settled as failed and the successor rule says whether the
// control plane is asked again. The winning attempt comes back unsettled,
// marked opened and dispatched, for the route to settle.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/usage.h"
#include "route_images/admission.h"
#include "route_images/reply.h"
#include "server/app_state.h"
#include "waterfall/wire/deployment_wire.h"

namespace settlement {
class AttemptGuard;
}
namespace upstream::network {
class UpstreamClient;
}

namespace route_images {

using Clock = std::chrono::steady_clock;

// The most reply bytes an attempt reads.
inline constexpr std::size_t kReplyLimit = 67108864;

// The ladder's result: the public body, the usage to settle and the route
// depth of the winning rung.
struct Served {
  boost::json::value body;
  events::Usage usage;
  std::size_t depth = 0;
};

// The words of a route's attempt failures while its reply is read.
struct AttemptWords {
  std::string_view timeout;    // the wait for the next piece expired
  std::string_view transport;  // the connection failed during the read
};

inline constexpr AttemptWords kImagesWords{"provider did not finish the images response in time",
                                           "provider connection failed while sending the images response"};

// What one attempt gave: the reply bytes, or the failure and whether the
// provider's response head had arrived before it.
struct Dispatched {
  common::Expected<std::string, errors::Failure> reply = std::string();
  bool head_arrived = false;
};

// One attempt on `rung`: a JSON POST of its payload, the head awaited for
// at most the rung's timeout (and the time left), then every wait for a
// piece bounded the same way.
boost::asio::awaitable<Dispatched> dispatch(const upstream::network::UpstreamClient& client,
                                            const waterfall::wire::DeploymentWire& rung,
                                            Clock::time_point deadline, const AttemptWords& words);

using CheckReply = std::function<ReplyCheck(std::string_view reply)>;

// The walk shared by the one-body JSON routes.
boost::asio::awaitable<common::Expected<Served, errors::PublicError>> run_one_body_ladder(
    Clock::time_point deadline, const server::AppState& state, const OneBodyAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, const AttemptWords& words,
    const CheckReply& check);

// The images ladder.
boost::asio::awaitable<common::Expected<Served, errors::PublicError>> run_ladder(
    Clock::time_point deadline, const server::AppState& state, const ImagesAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard);

}  // namespace route_images
