#pragma once
// Reading one whole provider reply of an audio attempt into what the client
// receives (body and content type) and the usage the attempt is settled
// with. Each reading checks the reply strictly; whatever lacks the expected
// shape fails the attempt (see metering.h for the failure's form).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "audio_reply/reading.h"
#include "deployment_wire/deployment_wire.h"
#include "one_body_route/reply.h"
#include "route_audio/admission.h"

namespace route_audio {

using audio_reply::kJsonContentType;
using audio_reply::kTextContentType;
using audio_reply::Reading;
using audio_reply::ReplyReading;

// The speech audio gathered from an event stream, like every provider reply.
inline constexpr std::size_t kSpeechAudioLimit = 67'108'864;

// The reply names on the reply_over_budget line.
inline constexpr std::string_view kTranscriptionReply = "transcription";
inline constexpr std::string_view kSpeechReply = "speech";

// Both readings hold what they make on the request's budget through
// `claims`: the reply's text (`text`) until it is read, what is parsed of
// it (`tree`: the transcription's JSON; each speech event, given back once
// it is read), and the client's answer (`answer`: the audio as it is
// gathered, or the text written), each charged before it is made. A charge
// refused is the gateway's own refusal (dialects::reply_over_budget), never
// the provider's fault.

// A transcription reply: the ElevenLabs reading for that dialect, the
// OpenAI-style one otherwise.
Reading read_transcription_reply(std::string bytes, const deployment_wire::DeploymentWire& rung,
                                 const AudioAdmission& admission, std::size_t depth,
                                 one_body_route::ReplyClaims claims = {});

// A speech reply: the audio itself on a rung billed by characters, a
// server-sent event stream of audio pieces on a rung billed by tokens.
// `provider_content_type` is the reply's Content-Type, when it sent one.
Reading read_speech_reply(std::string bytes, const std::optional<std::string>& provider_content_type,
                          const AudioAdmission& admission, const deployment_wire::DeploymentWire& rung,
                          std::size_t depth, one_body_route::ReplyClaims claims = {});

// The content type of a speech format.
std::string_view speech_content_type(std::string_view format);

}  // namespace route_audio
