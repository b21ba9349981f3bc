#pragma once
// The ElevenLabs transcription reply: its text and duration, and the
// OpenAI-style bodies the client receives in its place.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "audio_reply/reading.h"

namespace audio_elevenlabs {

// {"word","start","end"} for each element of "words" that is an object
// whose "type" is "word", in order; a missing source value is null.
boost::json::array words(const boost::json::object& reply);

// Reads the parsed reply on a rung metered by audio seconds: `token_billed`
// rungs are refused, for this provider reports no tokens.
audio_reply::Reading elevenlabs_transcription(
    const boost::json::value& reply, bool token_billed, std::optional<std::uint64_t> admitted_milli,
    const std::optional<std::string>& response_format);

}  // namespace audio_elevenlabs
