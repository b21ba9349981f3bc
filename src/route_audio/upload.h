#pragma once
// Reading a transcription upload from the request as the server streams
// its body: each piece is pushed into the upload reader as it arrives.

#include <boost/asio/awaitable.hpp>

#include "audio_upload/upload_reader.h"
#include "server/http/request.h"

namespace route_audio {

// The text fields and the audio of the request, or the client's error. It
// sets no deadline of its own: the caller bounds it.
boost::asio::awaitable<audio_upload::UploadResult> read_upload(server::http::Request& request);

}  // namespace route_audio
