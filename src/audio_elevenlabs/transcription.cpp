#include "audio_elevenlabs/transcription.h"

#include "jsonio/access.h"
#include "jsonio/compact_json.h"

namespace audio_elevenlabs {

boost::json::array words(const boost::json::object& reply) {
  boost::json::array out;
  const boost::json::value* list = reply.if_contains("words");
  if (list == nullptr || !list->is_array()) return out;
  for (const boost::json::value& element : list->get_array()) {
    const boost::json::object* w = element.if_object();
    if (w == nullptr || jsonio::string_member(*w, "type") != std::string_view("word")) continue;
    boost::json::object word;
    for (auto [to, from] : {std::pair{"word", "text"}, {"start", "start"}, {"end", "end"}}) {
      const boost::json::value* v = w->if_contains(from);
      word[to] = v != nullptr ? *v : boost::json::value(nullptr);
    }
    out.emplace_back(std::move(word));
  }
  return out;
}

audio_reply::Reading elevenlabs_transcription(
    const boost::json::value& reply, bool token_billed, std::optional<std::uint64_t> admitted_milli,
    const std::optional<std::string>& response_format) {
  using errors::malformed;
  if (token_billed) return common::unexpected(malformed("ElevenLabs transcription has no token meter"));
  const boost::json::object* o = reply.if_object();
  if (o == nullptr) return common::unexpected(malformed("transcription response is not an object"));
  std::optional<std::string_view> text = jsonio::string_member(*o, "text");
  if (!text) return common::unexpected(malformed("transcription response omitted its text"));
  const boost::json::value* duration = o->if_contains("audio_duration_secs");
  if (duration == nullptr || !duration->is_number()) {
    return common::unexpected(malformed("transcription response omitted its metered duration"));
  }
  double seconds = duration->to_number<double>();
  auto meter = audio_reply::metered_seconds(admitted_milli, seconds);
  if (!meter) return common::unexpected(std::move(meter.error()));

  audio_reply::ReplyReading t;
  t.usage = std::move(*meter);
  std::string_view format = response_format ? std::string_view(*response_format) : "json";
  if (format == "text") {
    t.body = std::string(*text);
    t.content_type = std::string(audio_reply::kTextContentType);
    return t;
  }
  boost::json::object body;
  if (format == "verbose_json") {
    body["task"] = "transcribe";
    const boost::json::value* language = o->if_contains("language_code");
    body["language"] = language != nullptr ? *language : boost::json::value(nullptr);
    body["duration"] = seconds;
    body["text"] = *text;
    body["words"] = words(*o);
  } else {
    body["text"] = *text;
    body["usage"] = boost::json::object{{"type", "duration"}, {"seconds", seconds}};
  }
  t.body = jsonio::compact_json(body);
  t.content_type = std::string(audio_reply::kJsonContentType);
  return t;
}

}  // namespace audio_elevenlabs
