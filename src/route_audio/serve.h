#pragma once
// The shared second half of the two audio routes: admission by the control
// plane, the attempt ladder, the completed settlement and the served answer.
// Every refusal on that road becomes an error response.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "audio_upload/upload_reader.h"
#include "runtime/semaphore.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_audio {

// The 408 of both routes when the request deadline passes before the input
// has been read (and before admission).
errors::PublicError upload_timeout_error();

// `payload` goes under `payload_key` of the admission argument sent to
// `method`. The permit is held until the answer has been built; `audio` is
// the transcription's upload, null for speech.
boost::asio::awaitable<server::http::Response> serve(boost::json::value payload,
                                                     std::chrono::steady_clock::time_point started,
                                                     const server::AppState& state,
                                                     const server::http::Headers& headers, std::string raw_key,
                                                     const char* method, std::string_view payload_key,
                                                     runtime::Permit permit,
                                                     const audio_upload::AudioUpload* audio);

}  // namespace route_audio
