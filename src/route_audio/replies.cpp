/*
 * Turns a provider's raw reply into the client's body, its content type and the usage to settle. A
 * transcription is parsed into one JSON tree and read by dialect; a speech reply is either the
 * audio itself or, on a token-billed rung, an event stream whose base64 pieces are joined. The
 * claims follow the memory through these steps and are lowered when a buffer or tree is given up,
 * so moves, releases and charges must keep their order. A refused charge is reported apart from a
 * malformed reply.
 */
#include "route_audio/replies.h"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "audio_elevenlabs/transcription.h"
#include "common/base64.h"
#include "dialects/readers.h"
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

common::Unexpected<errors::Failure> over_budget(std::string_view reply, std::uint64_t bytes) {
  return common::unexpected(dialects::reply_over_budget(reply, bytes));
}

// Raises `claim` (none: nothing is charged) to a string of `capacity`.
bool covered(jsonio::Claim* claim, std::uint64_t capacity) {
  return claim == nullptr || claim->cover(jsonio::string_bytes(capacity));
}

// Settles the meter first and writes the answer second, so a reply that cannot be billed is
// refused before anything is charged or built for the client.
Reading openai_transcription(const boost::json::value& reply, const RungBilling& billing,
                             const AudioAdmission& admission, jsonio::Claim* answer) {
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
    // A usage of type "duration" wins over the top-level member: with duration 12 and usage
    // seconds 13, 13 is metered. Seconds that are present but not a number fail the reply below;
    // there is no falling back to duration.
    if (usage_object != nullptr && jsonio::string_member(*usage_object, "type") == "duration" &&
        usage_object->contains("seconds")) {
      seconds = usage_object->if_contains("seconds");
    }
    if (seconds == nullptr || !seconds->is_number()) {
      return fail("transcription response omitted its metered duration");
    }
    // The number check above must come first, since to_number throws on a value that is not
    // numeric. It accepts integers as well as fractions.
    meter = metered_seconds(admission.maximum_audio_milli, seconds->to_number<double>());
  }
  if (!meter) return common::unexpected(std::move(meter.error()));
  // An admission without a response format compares unequal here and gets the JSON answer.
  const bool as_text = admission.response_format == std::optional<std::string>("text");
  // The size is worked out without writing the JSON, so the charge can be refused before the
  // second copy of the reply exists.
  const std::size_t answer_size = as_text ? text->size() : jsonio::compact_json_size(reply);
  if (!covered(answer, answer_size)) return over_budget(kTranscriptionReply, answer_size);
  ReplyReading r;
  r.usage = std::move(*meter);
  if (as_text) {
    r.body = std::string(*text);
    r.content_type = std::string(kTextContentType);
  } else {
    r.body = jsonio::compact_json(reply);
    r.content_type = std::string(kJsonContentType);
  }
  return r;
}

// The view points into the rung's payload and must not outlive it. A missing or non-string format
// counts as mp3.
std::string_view speech_format(const deployment_wire::DeploymentWire& rung) {
  std::optional<std::string_view> format = jsonio::string_member(rung.upstream_payload, "response_format");
  return format ? *format : "mp3";
}

// Parameters, case and outer spaces do not matter: "Audio/MPEG; rate=24000" is compared as
// "audio/mpeg". The generic octet-stream type passes too, so such a reply is not refused for its
// label.
bool is_audio_type(std::string_view content_type) {
  std::string media = text::ascii_lowercase(
      text::trim_white_space(content_type.substr(0, content_type.find(';'))));
  return text::starts_with(media, "audio/") || media == "application/ogg" ||
         media == "application/octet-stream";
}

// Passes the provider's bytes through unchanged. A missing content type is accepted and filled in
// from the rung's format; one that was sent must name audio and is handed on with its parameters.
Reading speech_audio(std::string bytes, const std::optional<std::string>& content_type,
                     const AudioAdmission& admission, const deployment_wire::DeploymentWire& rung,
                     one_body_route::ReplyClaims claims) {
  if (bytes.empty()) return fail("speech response carried no audio");
  if (content_type && !is_audio_type(*content_type)) return fail("speech response was not audio");
  ReplyReading r;
  r.usage = characters_meter(admission.input_characters);
  // The text is the answer, its charge moved with it.
  r.body = std::move(bytes);
  // The buffer now belongs to the answer, so the text claim drops to zero before the answer is
  // charged; in the other order the same bytes would count twice against the budget.
  if (claims.text != nullptr) (void)claims.text->cover(0);
  if (!covered(claims.answer, r.body.capacity())) return over_budget(kSpeechReply, r.body.size());
  r.content_type = content_type ? *content_type : std::string(speech_content_type(speech_format(rung)));
  return r;
}

// Reads the stream line by line, gathering audio from delta events and the counts from the done
// event. Both must have turned up by the end, and the counts are held against the ceiling after
// the last line.
Reading speech_events(std::string_view bytes, const RungBilling& billing,
                      const deployment_wire::DeploymentWire& rung, one_body_route::ReplyClaims claims) {
  if (!jsonio::valid_utf8(bytes)) return fail("speech event stream is not text");
  // Taken now because the loop eats the view from the front; an over-budget report gives the size
  // of the whole reply.
  const std::uint64_t length = bytes.size();
  jsonio::ParseOptions options;
  options.claim = claims.tree;
  std::string audio;
  std::optional<events::Usage> usage;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    // A last line without LF is still read: find gives npos, substr takes the rest, and emptying
    // the view ends the loop.
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && text::ends_with(line, "\r")) line.remove_suffix(1);
    if (!text::starts_with(line, "data:")) continue;
    std::string_view data = text::trim_white_space(line.substr(5));
    // The "[DONE]" mark is skipped like an empty line and does not stop the loop, so events after
    // it are still read.
    if (data.empty() || data == "[DONE]") continue;
    // Each event is let go, its charge with it, before the next is read.
    if (claims.tree != nullptr) (void)claims.tree->cover(0);
    auto event = jsonio::parse(data, options);
    if (!event && event.error().over_budget) return over_budget(kSpeechReply, length);
    if (!event) return fail("speech event is not JSON");
    std::optional<std::string_view> type = jsonio::string_member(*event, "type");
    if (type == "speech.audio.delta") {
      std::optional<std::string_view> piece_text = jsonio::string_member(*event, "audio");
      if (!piece_text) return fail("speech audio delta carried no audio");
      // Four base64 characters decode to at most three bytes, so 8 characters charge room for 6.
      // The charge is added to the event's own, as the event and the decoded piece are held
      // together.
      if (claims.tree != nullptr && !claims.tree->add(jsonio::string_bytes(piece_text->size() / 4 * 3))) {
        return over_budget(kSpeechReply, length);
      }
      std::optional<std::string> piece = common::base64_decode_strict(*piece_text);
      if (!piece) return fail("speech audio delta is not base64");
      // Written as a subtraction so that the sum cannot overflow; the audio gathered so far is at
      // most the limit, so the difference cannot wrap. With 4 bytes left, a piece of 4 is taken
      // and one of 5 refused.
      if (piece->size() > kSpeechAudioLimit - audio.size()) {
        errors::Failure over = malformed("provider output exceeded the gateway response limit");
        // Unlike the other malformed replies here, this one keeps the ladder from trying another
        // rung.
        over.failover_eligible = false;
        return common::unexpected(std::move(over));
      }
      if (audio.size() + piece->size() > audio.capacity()) {
        // Grown by doubling, as the string would, charged first.
        const std::size_t grown = std::max(audio.size() + piece->size(), 2 * audio.capacity());
        // With capacity 1000 and 900 bytes held, a piece of 300 charges for 2000, while a piece of
        // 1500 needs 2400 and charges that. The reserve below then makes the append free of a
        // further, uncharged growth.
        if (!covered(claims.answer, grown)) return over_budget(kSpeechReply, audio.size() + piece->size());
        audio.reserve(grown);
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
  // A stream cut off before its done event has no counts to settle with, so it fails even when
  // audio arrived.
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

Reading read_transcription_reply(std::string bytes, const deployment_wire::DeploymentWire& rung,
                                 const AudioAdmission& admission, std::size_t depth,
                                 one_body_route::ReplyClaims claims) {
  // Read before the move below, which leaves nothing to measure if the parse runs over budget.
  const std::uint64_t length = bytes.size();
  auto reply = one_body_route::parse_reply_text(std::move(bytes), claims);
  if (!reply && reply.error().over_budget) return over_budget(kTranscriptionReply, length);
  if (!reply) return fail("transcription response is not JSON");
  RungBilling billing = rung_billing(admission, depth);
  if (rung.dialect != "elevenlabs_audio") return openai_transcription(*reply, billing, admission, claims.answer);
  Reading r = audio_elevenlabs::elevenlabs_transcription(*reply, billing.tokens, admission.maximum_audio_milli,
                                                         admission.response_format);
  // Its answer holds the reply's text and words again: smaller than the
  // charged tree it is written from, so it is charged once written.
  if (r && !covered(claims.answer, r->body.size())) return over_budget(kTranscriptionReply, r->body.size());
  return r;
}

Reading read_speech_reply(std::string bytes, const std::optional<std::string>& provider_content_type,
                          const AudioAdmission& admission, const deployment_wire::DeploymentWire& rung,
                          std::size_t depth, one_body_route::ReplyClaims claims) {
  RungBilling billing = rung_billing(admission, depth);
  if (!billing.tokens) return speech_audio(std::move(bytes), provider_content_type, admission, rung, claims);
  Reading r = speech_events(bytes, billing, rung, claims);
  // The events are read; only the audio gathered from them stays.
  if (claims.tree != nullptr) (void)claims.tree->cover(0);
  // Swapping with an empty string gives the storage back at once, which clear would not do, and
  // the text claim is lowered after that. The reading owns its body, so nothing in it points into
  // these bytes.
  std::string().swap(bytes);
  if (claims.text != nullptr) (void)claims.text->cover(0);
  return r;
}

std::string_view speech_content_type(std::string_view format) {
  if (format == "aac") return "audio/aac";
  if (format == "wav") return "audio/wav";
  if (format == "pcm") return "audio/pcm";
  if (format == "opus") return "audio/ogg";
  if (format == "flac") return "audio/flac";
  // Takes "mp3" and any format not named above.
  return "audio/mpeg";
}

}  // namespace route_audio
