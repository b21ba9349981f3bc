#include "route_audio/replies.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "audio_elevenlabs/transcription.h"
#include "common/base64.h"
#include "jsonio/access.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "route_audio/metering.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace route_audio {
namespace {

common::Unexpected<errors::Failure> fail(std::string message) {
  return common::unexpected(malformed(std::move(message)));
}

Reading openai_transcription(const boost::json::value& reply, const RungBilling& billing,
                             const AudioAdmission& admission) {
  const boost::json::object* o = reply.if_object();
  if (o == nullptr) return fail("transcription response is not an object");
  std::optional<std::string_view> text = jsonio::string_member(*o, "text");
  if (!text) return fail("transcription response omitted its text");
  const boost::json::value* usage = o->if_contains("usage");
  const boost::json::object* usage_object = usage != nullptr ? usage->if_object() : nullptr;
  Metered meter = events::Usage{};
  if (billing.tokens) {
    if (usage_object == nullptr) return fail("transcription response omitted its usage");
    meter = token_usage(*usage_object, "transcription");
    if (meter) meter = within_ceilings(billing.ceiling, std::move(*meter), "transcription");
  } else {
    const boost::json::value* seconds = o->if_contains("duration");
    if (usage_object != nullptr && jsonio::string_member(*usage_object, "type") == "duration" &&
        usage_object->contains("seconds")) {
      seconds = usage_object->if_contains("seconds");
    }
    if (seconds == nullptr || !seconds->is_number()) {
      return fail("transcription response omitted its metered duration");
    }
    meter = metered_seconds(admission.maximum_audio_milli, seconds->to_number<double>());
  }
  if (!meter) return common::unexpected(std::move(meter.error()));
  ReplyReading r;
  r.usage = std::move(*meter);
  if (admission.response_format == std::optional<std::string>("text")) {
    r.body = std::string(*text);
    r.content_type = std::string(kTextContentType);
  } else {
    r.body = jsonio::compact_json(reply);
    r.content_type = std::string(kJsonContentType);
  }
  return r;
}

std::string_view speech_format(const deployment_wire::DeploymentWire& rung) {
  std::optional<std::string_view> format = jsonio::string_member(rung.upstream_payload, "response_format");
  return format ? *format : "mp3";
}

bool is_audio_type(std::string_view content_type) {
  std::string media = text::ascii_lowercase(
      text::trim_white_space(content_type.substr(0, content_type.find(';'))));
  return text::starts_with(media, "audio/") || media == "application/ogg" ||
         media == "application/octet-stream";
}

Reading speech_audio(std::string_view bytes, const std::optional<std::string>& content_type,
                     const AudioAdmission& admission, const deployment_wire::DeploymentWire& rung) {
  if (bytes.empty()) return fail("speech response carried no audio");
  if (content_type && !is_audio_type(*content_type)) return fail("speech response was not audio");
  ReplyReading r;
  r.usage = characters_meter(admission.input_characters);
  r.body = std::string(bytes);
  r.content_type = content_type ? *content_type : std::string(speech_content_type(speech_format(rung)));
  return r;
}

Reading speech_events(std::string_view bytes, const RungBilling& billing,
                      const deployment_wire::DeploymentWire& rung) {
  if (!jsonio::valid_utf8(bytes)) return fail("speech event stream is not text");
  std::string audio;
  std::optional<events::Usage> usage;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && text::ends_with(line, "\r")) line.remove_suffix(1);
    if (!text::starts_with(line, "data:")) continue;
    std::string_view data = text::trim_white_space(line.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    auto event = jsonio::parse(data);
    if (!event) return fail("speech event is not JSON");
    std::optional<std::string_view> type = jsonio::string_member(*event, "type");
    if (type == "speech.audio.delta") {
      std::optional<std::string_view> piece_text = jsonio::string_member(*event, "audio");
      if (!piece_text) return fail("speech audio delta carried no audio");
      std::optional<std::string> piece = common::base64_decode_strict(*piece_text);
      if (!piece) return fail("speech audio delta is not base64");
      if (piece->size() > kSpeechAudioLimit - audio.size()) {
        errors::Failure over = malformed("provider output exceeded the gateway response limit");
        over.failover_eligible = false;
        return common::unexpected(std::move(over));
      }
      audio += *piece;
    } else if (type == "speech.audio.done") {
      const boost::json::value* u = jsonio::member(*event, "usage");
      if (u == nullptr || !u->is_object()) return fail("speech stream omitted its token usage");
      Metered counted = token_usage(u->get_object(), "speech");
      if (!counted) return common::unexpected(std::move(counted.error()));
      usage = std::move(*counted);
    }
  }
  if (!usage) return fail("speech stream ended without its usage event");
  if (audio.empty()) return fail("speech stream carried no audio");
  Metered meter = within_ceilings(billing.ceiling, std::move(*usage), "speech");
  if (!meter) return common::unexpected(std::move(meter.error()));
  ReplyReading r;
  r.usage = std::move(*meter);
  r.body = std::move(audio);
  r.content_type = std::string(speech_content_type(speech_format(rung)));
  return r;
}

}  // namespace

Reading read_transcription_reply(std::string_view bytes, const deployment_wire::DeploymentWire& rung,
                                 const AudioAdmission& admission, std::size_t depth) {
  auto reply = jsonio::parse(bytes);
  if (!reply) return fail("transcription response is not JSON");
  RungBilling billing = rung_billing(admission, depth);
  if (rung.dialect != "elevenlabs_audio") return openai_transcription(*reply, billing, admission);
  return audio_elevenlabs::elevenlabs_transcription(*reply, billing.tokens, admission.maximum_audio_milli,
                                                    admission.response_format);
}

Reading read_speech_reply(std::string_view bytes, const std::optional<std::string>& provider_content_type,
                          const AudioAdmission& admission, const deployment_wire::DeploymentWire& rung,
                          std::size_t depth) {
  RungBilling billing = rung_billing(admission, depth);
  if (billing.tokens) return speech_events(bytes, billing, rung);
  return speech_audio(bytes, provider_content_type, admission, rung);
}

std::string_view speech_content_type(std::string_view format) {
  if (format == "aac") return "audio/aac";
  if (format == "wav") return "audio/wav";
  if (format == "pcm") return "audio/pcm";
  if (format == "opus") return "audio/ogg";
  if (format == "flac") return "audio/flac";
  return "audio/mpeg";
}

}  // namespace route_audio
