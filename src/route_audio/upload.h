#pragma once
// Reading a transcription upload from the request as the server streams
// its body: each piece is pushed into the upload reader as it arrives.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "audio_upload/upload_reader.h"
#include "errors/public_error.h"
#include "server/http/request.h"

namespace route_audio {

// The text fields and the audio of the request, or the client's error. It
// sets no deadline of its own: the caller bounds it.
boost::asio::awaitable<audio_upload::UploadResult> read_upload(server::http::Request& request);

// The answer to a body the server stopped reading on its own account: past
// the request deadline, this route's upload timeout; held back for room, as
// on every route. None for a body too long or broken off.
std::optional<errors::PublicError> body_refusal(server::http::BodyError error);

}  // namespace route_audio
