#pragma once
// POST /v1/audio/transcriptions and POST /v1/audio/speech: authenticate,
// take the request permit, read the input against the request deadline,
// then hand over to `serve`.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_audio {

// The longest audio served: four hours.
inline constexpr std::uint64_t kMaximumAudioMilli = 14'400'000;
// The largest speech request body.
inline constexpr std::size_t kSpeechBodyLimit = 131'072;

boost::asio::awaitable<server::http::Response> transcriptions(server::AppState state, server::http::Request& request);
boost::asio::awaitable<server::http::Response> speech(server::AppState state, server::http::Request& request);

// What the measurement is told of the container: the file name after its
// last ".", the whole name without one.
std::string_view container_hint(std::string_view filename);

}  // namespace route_audio
