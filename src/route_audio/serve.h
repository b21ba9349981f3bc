#pragma once
// The shared second half of the two audio routes: the admit step with the
// input already read and measured, the attempt ladder, the completed
// settlement and the served answer. Every refusal on that road becomes an
// error response.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio_upload/upload_reader.h"
#include "runtime/semaphore.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_audio {

// The 408 of both routes when the request deadline passes before the input
// has been read (and before admission).
errors::PublicError upload_timeout_error();

// The text `payload` goes to the control plane under the route's member of
// the admission argument ("upload" for a transcription, "body" for speech).
// `permit` is the request permit taken before the input was read, held
// until the answer has been built; `audio` is the transcription's upload,
// null for speech.
boost::asio::awaitable<server::http::Response> serve(server::http::Request& request,
                                                     std::chrono::steady_clock::time_point started,
                                                     const server::AppState& state, std::string raw_key,
                                                     std::string payload, runtime::Permit permit,
                                                     const audio_upload::AudioUpload* audio);

}  // namespace route_audio
