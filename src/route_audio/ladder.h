#pragma once
// The audio attempt ladder: the admitted route walked one attempt at a time
// (the control plane picks each rung), each attempt one provider request
// whose whole reply is read, checked and metered.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audio_upload/upload_reader.h"
#include "common/expected.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/usage.h"
#include "jsonio/budget.h"
#include "one_body_route/reply.h"
#include "route_audio/admission.h"
#include "route_audio/replies.h"
#include "server/app_state.h"

namespace settlement {
class AttemptGuard;
}
namespace upstream::network {
class UpstreamClient;
}

namespace route_audio {

using Clock = std::chrono::steady_clock;

// The winning attempt: what the client receives, the usage to settle, the
// route depth of its rung, and what its body holds on the request's budget
// until it is written (its `answer`).
struct Served {
  events::Usage usage;
  std::string body;
  std::string content_type;
  std::size_t depth = 0;
  std::unique_ptr<one_body_route::HeldReply> held;
};

// A transcription when `audio` is given, speech otherwise. On success the
// guard is left bound to the winning attempt, unsettled; on an error every
// attempt has been settled, abandoned or finalized. Each attempt's reply,
// what is parsed of it and the answer written from it are charged to
// `budget` (see read_transcription_reply); a reply that cannot be held is
// the gateway's own refusal.
boost::asio::awaitable<common::Expected<Served, errors::PublicError>> run_ladder(
    Clock::time_point deadline, const server::AppState& state, const AudioAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, const audio_upload::AudioUpload* audio,
    jsonio::Budget& budget);

// One transcription attempt on the rung at `depth`: the multipart request
// with `boundary`, its reply read and metered, held on `held` (its room
// taken first, as the one-body routes take theirs).
boost::asio::awaitable<Reading> dispatch_transcription(const upstream::network::UpstreamClient& client,
                                                       const deployment_wire::DeploymentWire& rung,
                                                       std::size_t depth, const AudioAdmission& admission,
                                                       const audio_upload::AudioUpload& audio,
                                                       std::string_view boundary, settlement::AttemptGuard& guard,
                                                       Clock::duration timeout, Clock::time_point deadline,
                                                       one_body_route::HeldReply& held);

// One speech attempt: the rung's payload as JSON, its reply read and metered,
// held on `held` (room taken first for an event stream, which is parsed).
boost::asio::awaitable<Reading> dispatch_speech(const upstream::network::UpstreamClient& client,
                                                const deployment_wire::DeploymentWire& rung, std::size_t depth,
                                                const AudioAdmission& admission, settlement::AttemptGuard& guard,
                                                Clock::duration timeout, Clock::time_point deadline,
                                                one_body_route::HeldReply& held);

}  // namespace route_audio
