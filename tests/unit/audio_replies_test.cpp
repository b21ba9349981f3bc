// Audio replies: the OpenAI-style and ElevenLabs transcription readings,
// speech as audio or as an event stream, and the meters they settle with.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_reply/reading.h"
#include "common/base64.h"
#include "events/usage.h"
#include "route_audio/metering.h"
#include "route_audio/replies.h"

namespace {

using route_audio::AudioAdmission;
using route_audio::Reading;
using deployment_wire::DeploymentWire;

// The knobs one test row may turn. admission() and rung() split them between the two arguments the
// readers take, so designated initializers need to name just what differs from a 60 second,
// per-second, OpenAI-style attempt.
struct Rung {
  std::string billing = "audio_second";
  std::optional<route_audio::TokenCeiling> ceiling = std::nullopt;
  // Milliseconds of audio. An empty value admits no duration at all: the row with a one second
  // reply and nullopt expects the same refusal as a reply that is too long.
  std::optional<std::uint64_t> admitted = 60'000;
  std::optional<std::string> format = std::nullopt;
  std::string dialect = "openai_compatible";
};

AudioAdmission admission(const Rung& r) {
  AudioAdmission a;
  // Billing modes and token ceilings are parallel lists with one entry per rung. These tests build
  // a single rung, which is why the readers are called with index 0.
  a.billing_modes = {r.billing};
  a.token_ceilings = {r.ceiling};
  a.maximum_audio_milli = r.admitted;
  a.response_format = r.format;
  return a;
}

DeploymentWire rung(const Rung& r, boost::json::value payload = nullptr) {
  DeploymentWire w;
  w.dialect = r.dialect;
  w.upstream_payload = std::move(payload);
  return w;
}

// "<meter> | <content type> | <body>" or "! <message>".
std::string show(const Reading& r) {
  // Every failure shown here must also be a malformed response that is not retried on the same
  // deployment. Those two checks are non-fatal, so the text is still returned for the caller to
  // compare. The mark carries the remaining flag: one ! when failover to another rung is allowed,
  // !! when it is not.
  if (!r) {
    const errors::Failure& f = r.error();
    EXPECT_EQ(f.failure_class, errors::FailureClass::malformed_response);
    EXPECT_FALSE(f.retryable_same_deployment);
    return std::string(f.failover_eligible ? "! " : "!! ") + f.safe_message;
  }
  const events::Usage& u = r->usage;
  std::string meter;
  // Billed units win over token counts in the shown meter. A missing token count prints as 99999,
  // which no row expects, so it cannot pass for a real zero.
  if (u.billed_units) {
    meter = u.billed_units->kind + "=" + std::to_string(u.billed_units->quantity_milli);
  } else {
    meter = "tokens=" + std::to_string(u.input_tokens.value_or(99999)) + "/" +
            std::to_string(u.output_tokens.value_or(99999));
  }
  return meter + " | " + r->content_type + " | " + r->body;
}

// Runs a reply through the reader and flattens the outcome to one string, so a row can state
// meter, content type and body, or the error, in one comparison.
std::string transcribe(const std::string& reply, const Rung& r = {}) {
  return show(route_audio::read_transcription_reply(reply, rung(r), admission(r), 0));
}

TEST(AudioReplies, OpenAiTranscription) {
  Rung tokens{.billing = "tokens"};
  struct Row {
    std::string reply;
    Rung rung;
    std::string want;
  };
  // For JSON output the wanted body repeats the provider's text, including -0.0 and members the
  // gateway does not read, such as x.
  const std::string json = "application/json";
  // Durations round up to the next millisecond: 2.0001 s is 2000.1 ms and meters as 2001, which
  // passes under 60000 but fails under 2000. Per-second billing reads the duration in usage or the
  // top-level one, so a usage of type tokens with duration 4 gives 4000. A string or negative
  // duration counts as omitted, while -0.0 is a valid zero. Token counts must be non-negative JSON
  // integers: 3.0 is refused, and so is 9223372036854775808, one past the signed 64-bit maximum. A
  // count equal to its ceiling passes.
  const std::vector<Row> rows = {
      {R"({"text":"hi","usage":{"type":"duration","seconds":2.0001}})", {},
       "audio_second=2001 | application/json | {\"text\":\"hi\",\"usage\":{\"type\":\"duration\",\"seconds\":2.0001}}"},
      {R"({"text":"hi","usage":{"type":"duration","seconds":2.0001}})", Rung{.admitted = 2000},
       "! transcription meter exceeds the admitted audio duration"},
      // The decimal the provider wrote is metered exactly.
      {R"({"text":"hi","duration":2.007})", Rung{.admitted = 2007}, "audio_second=2007 | " + json + " | {\"text\":\"hi\",\"duration\":2.007}"},
      {R"({"text":"hi","duration":1})", Rung{.admitted = std::nullopt},
       "! transcription meter exceeds the admitted audio duration"},
      {R"({"text":"hi","usage":{"type":"tokens","input_tokens":5,"output_tokens":3},"duration":4,"x":[1]})",
       {}, "audio_second=4000 | " + json + " | {\"text\":\"hi\",\"usage\":{\"type\":\"tokens\",\"input_tokens\":5,\"output_tokens\":3},\"duration\":4,\"x\":[1]}"},
      {R"({"text":"hi","usage":{"type":"tokens","input_tokens":5,"output_tokens":3}})", {},
       "! transcription response omitted its metered duration"},
      {R"({"text":"hi","usage":{"type":"duration"},"duration":"4"})", {},
       "! transcription response omitted its metered duration"},
      {R"({"text":"t","duration":0})", Rung{.admitted = 0}, "audio_second=0 | " + json + " | {\"text\":\"t\",\"duration\":0}"},
      {R"({"text":"t","duration":-0.0})", Rung{.admitted = 0}, "audio_second=0 | " + json + " | {\"text\":\"t\",\"duration\":-0.0}"},
      {R"({"text":"t","duration":-0.5})", {}, "! transcription response omitted its metered duration"},
      {R"({"text":"t","duration":1e300})", {}, "! transcription meter exceeds the admitted audio duration"},
      {R"({"text":"a b","duration":1})", Rung{.format = "text"}, "audio_second=1000 | text/plain; charset=utf-8 | a b"},
      {"not json", {}, "! transcription response is not JSON"},
      {"[1]", {}, "! transcription response is not an object"},
      {R"({"text":5,"duration":1})", {}, "! transcription response omitted its text"},
      // Token billing.
      {R"({"text":"x","usage":{"input_tokens":10,"output_tokens":2}})", Rung{.billing = "tokens", .ceiling = route_audio::TokenCeiling{10, 1}},
       "! transcription usage exceeds the reserved token ceiling"},
      {R"({"text":"x","usage":{"input_tokens":10,"output_tokens":2}})", Rung{.billing = "tokens", .ceiling = route_audio::TokenCeiling{10, 2}},
       "tokens=10/2 | " + json + " | {\"text\":\"x\",\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}"},
      {R"({"text":"x","usage":{"input_tokens":10,"output_tokens":2}})", tokens,
       "tokens=10/2 | " + json + " | {\"text\":\"x\",\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}"},
      {R"({"text":"x","usage":{"input_tokens":3.0,"output_tokens":2}})", tokens, "! transcription usage omitted its token counts"},
      {R"({"text":"x","usage":{"input_tokens":-1,"output_tokens":2}})", tokens, "! transcription usage omitted its token counts"},
      {R"({"text":"x","usage":{"input_tokens":9223372036854775808,"output_tokens":2}})", tokens,
       "! transcription usage omitted its token counts"},
      {R"({"text":"x","usage":{"input_tokens":1}})", tokens, "! transcription usage omitted its token counts"},
      {R"({"text":"x","duration":1})", tokens, "! transcription response omitted its usage"},
  };
  // The reply is streamed into the failure message because the rows have no names.
  for (const Row& row : rows) EXPECT_EQ(transcribe(row.reply, row.rung), row.want) << row.reply;
}

TEST(AudioReplies, ElevenLabsTranscription) {
  // The word list mixes in what the converter has to cope with: a spacing entry, a word without an
  // end, and a bare string where an object belongs.
  const std::string reply =
      R"({"language_code":"en","text":"a b","audio_duration_secs":12,"words":[)"
      R"({"type":"word","text":"a","start":0,"end":0.5,"logprob":-1},{"type":"spacing","text":" "},)"
      R"({"type":"word","text":"b","start":0.6},"stray"]})";
  // The admitted 12000 ms equals the 12 s in the reply, so the successful cases sit exactly on the
  // limit.
  Rung el{.admitted = 12'000, .dialect = "elevenlabs_audio"};
  Rung verbose = el;
  verbose.format = "verbose_json";
  Rung text = el;
  text.format = "text";
  Rung tokens = el;
  tokens.billing = "tokens";
  // Spacing and stray entries are left out, the missing end becomes null, and logprob is not
  // carried over. The integer 12 comes out as 12.0, because the duration is written as a
  // floating-point number.
  EXPECT_EQ(transcribe(reply, verbose),
            "audio_second=12000 | application/json | "
            R"({"task":"transcribe","language":"en","duration":12.0,"text":"a b","words":[)"
            R"({"word":"a","start":0,"end":0.5},{"word":"b","start":0.6,"end":null}]})");
  // With no format asked for, the ElevenLabs reply is rebuilt as text plus a duration usage, not
  // passed through as the OpenAI-style replies are.
  EXPECT_EQ(transcribe(reply, el),
            R"(audio_second=12000 | application/json | {"text":"a b","usage":{"type":"duration","seconds":12.0}})");
  EXPECT_EQ(transcribe(reply, text), "audio_second=12000 | text/plain; charset=utf-8 | a b");
  // A words member that is not an array gives an empty list, and an absent language_code gives
  // null; neither fails the reply.
  EXPECT_EQ(transcribe(R"({"text":"t","audio_duration_secs":1.5,"words":7})", verbose),
            R"(audio_second=1500 | application/json | {"task":"transcribe","language":null,"duration":1.5,"text":"t","words":[]})");
  // These three cases pin the order of checks: the body must parse first, then token billing is
  // refused, and then the body must be an object. With token billing, [] therefore reports the
  // missing meter, not the wrong shape.
  EXPECT_EQ(transcribe("[]", tokens), "! ElevenLabs transcription has no token meter");
  EXPECT_EQ(transcribe("nope", tokens), "! transcription response is not JSON");
  EXPECT_EQ(transcribe("[]", el), "! transcription response is not an object");
  EXPECT_EQ(transcribe(R"({"audio_duration_secs":1})", el), "! transcription response omitted its text");
  // The OpenAI-style duration member is not accepted in place of audio_duration_secs.
  EXPECT_EQ(transcribe(R"({"text":"t","duration":1})", el), "! transcription response omitted its metered duration");
  // 12.001 s is 12001 ms, one more than admitted.
  EXPECT_EQ(transcribe(R"({"text":"t","audio_duration_secs":12.001})", el),
            "! transcription meter exceeds the admitted audio duration");
}

// The default payload is JSON null, so it names no response_format and the content type falls back
// to audio/mpeg when the provider sends none.
std::string speak(const std::string& body, std::optional<std::string> content_type, const Rung& r,
                  std::optional<std::uint64_t> characters = 42,
                  boost::json::value payload = nullptr) {
  AudioAdmission a = admission(r);
  a.input_characters = characters;
  return show(route_audio::read_speech_reply(body, content_type, a, rung(r, std::move(payload)), 0));
}

TEST(AudioReplies, SpeechAudio) {
  Rung chars{.billing = "character"};
  // The type is matched without regard to case, parameters or outer spaces, but the provider's
  // header is passed on unchanged. Quantities are in thousandths, so 42 characters show as 42000.
  EXPECT_EQ(speak("ID3", "Audio/MPEG; q=1", chars), "character=42000 | Audio/MPEG; q=1 | ID3");
  EXPECT_EQ(speak("OggS", " application/ogg ", chars), "character=42000 |  application/ogg  | OggS");
  // An absent character count meters as 0 instead of failing the reply.
  EXPECT_EQ(speak("ID3", std::nullopt, chars, std::nullopt), "character=0 | audio/mpeg | ID3");
  // The largest count times 1000 would overflow 64 bits, so the quantity stays at the maximum
  // instead of wrapping to a small charge.
  EXPECT_EQ(speak("ID3", std::nullopt, chars, std::numeric_limits<std::uint64_t>::max()),
            "character=18446744073709551615 | audio/mpeg | ID3");
  // Without a content type header, the format in the upstream payload decides the type.
  EXPECT_EQ(speak("fLaC", std::nullopt, chars, 1, boost::json::object{{"response_format", "flac"}}),
            "character=1000 | audio/flac | fLaC");
  EXPECT_EQ(speak("ID3", "text/plain", chars), "! speech response was not audio");
  // An event stream is refused here because character billing expects plain audio bytes; the
  // token-billed rungs below take the stream path.
  EXPECT_EQ(speak("data: {}\n", "text/event-stream", chars), "! speech response was not audio");
  EXPECT_EQ(speak("", "audio/mpeg", chars), "! speech response carried no audio");
}

TEST(AudioReplies, SpeechEventStream) {
  Rung tokens{.billing = "tokens"};
  // The audio travels as base64 inside the JSON event, so the wanted bodies below hold the decoded
  // abc.
  const std::string delta =
      R"(data: {"type":"speech.audio.delta","audio":")" + common::base64_encode("abc") + "\"}\n";
  const std::string done =
      "data: {\"type\":\"speech.audio.done\",\"usage\":{\"input_tokens\":4,\"output_tokens\":9}}\n";
  struct Row {
    std::string body;
    std::string want;
  };
  // Comment lines, event lines and CRLF endings are tolerated, and a delta after [DONE] is still
  // appended, giving abcabc. When two done events arrive the later usage wins: 4/9 replaces 1/1.
  // Unknown event types and the non-object 5 are skipped, even on a last line with no newline.
  // Missing usage is reported before missing audio, as the empty body shows. Base64 is strict, so
  // an inner space or missing padding is refused.
  const std::vector<Row> rows = {
      {": hi\r\nevent: x\r\n" + delta + "data: [DONE]\n\n" + delta + done, "tokens=4/9 | audio/mpeg | abcabc"},
      {delta + "data:{\"type\":\"speech.audio.done\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}\n" + done +
           "data: {\"type\":\"other\"}\ndata: 5",
       "tokens=4/9 | audio/mpeg | abc"},
      {delta, "! speech stream ended without its usage event"},
      {done, "! speech stream carried no audio"},
      {"", "! speech stream ended without its usage event"},
      {"ID3\xFF\xFE", "! speech event stream is not text"},
      {"data: {nope\n", "! speech event is not JSON"},
      {"data: {\"type\":\"speech.audio.delta\"}\n", "! speech audio delta carried no audio"},
      {"data: {\"type\":\"speech.audio.delta\",\"audio\":\"YWJj ZA==\"}\n", "! speech audio delta is not base64"},
      {"data: {\"type\":\"speech.audio.delta\",\"audio\":\"YWJjZA\"}\n", "! speech audio delta is not base64"},
      {delta + "data: {\"type\":\"speech.audio.done\",\"usage\":[]}\n", "! speech stream omitted its token usage"},
      {delta + "data: {\"type\":\"speech.audio.done\",\"usage\":{\"input_tokens\":1}}\n",
       "! speech usage omitted its token counts"},
  };
  // Token billing makes the reader parse events even though the header says audio/mpeg, and that
  // header becomes the content type of the decoded audio.
  for (const Row& row : rows) EXPECT_EQ(speak(row.body, "audio/mpeg", tokens), row.want) << row.body;

  // The stream reports 4 input and 9 output tokens. Input equals its ceiling, so the refusal comes
  // from the output count, 9 against 8.
  Rung ceiling{.billing = "tokens", .ceiling = route_audio::TokenCeiling{4, 8}};
  EXPECT_EQ(speak(delta + done, std::nullopt, ceiling), "! speech usage exceeds the reserved token ceiling");
  // Opus audio is labelled audio/ogg, after its container.
  EXPECT_EQ(speak(delta + done, std::nullopt, tokens, 1, boost::json::object{{"response_format", "opus"}}),
            "tokens=4/9 | audio/ogg | abc");
}

TEST(AudioReplies, SpeechAudioLimit) {
  Rung tokens{.billing = "tokens"};
  const std::string done =
      "data: {\"type\":\"speech.audio.done\",\"usage\":{\"input_tokens\":4,\"output_tokens\":9}}\n";
  // Builds an event whose decoded audio is n bytes long; the base64 text is about a third longer.
  auto delta = [](std::size_t n) {
    return R"(data: {"type":"speech.audio.delta","audio":")" + common::base64_encode(std::string(n, 'a')) +
           "\"}\n";
  };
  const std::size_t limit = route_audio::kSpeechAudioLimit;
  // The limit counts decoded bytes summed over the deltas: limit - 3 plus 3 is exactly the limit
  // and passes, while plus 4 is one byte over.
  std::string at_limit = speak(delta(limit - 3) + delta(3) + done, std::nullopt, tokens);
  // The meter and content type with their separators take 26 characters, so 30 reach the first
  // four audio bytes. Comparing a prefix keeps a failure from printing the whole body.
  EXPECT_EQ(at_limit.substr(0, 30), "tokens=4/9 | audio/mpeg | aaaa");
  // The double mark means failover is off for an oversized reply, unlike the other failures in
  // these tests.
  EXPECT_EQ(speak(delta(limit - 3) + delta(4) + done, std::nullopt, tokens),
            "!! provider output exceeded the gateway response limit");
}

TEST(AudioReplies, SpeechContentTypes) {
  // Format names are case-sensitive, so WAV gets the same audio/mpeg fallback as an empty name.
  for (auto [format, type] : std::vector<std::pair<std::string, std::string>>{
           {"aac", "audio/aac"}, {"wav", "audio/wav"}, {"pcm", "audio/pcm"}, {"opus", "audio/ogg"},
           {"flac", "audio/flac"}, {"mp3", "audio/mpeg"}, {"WAV", "audio/mpeg"}, {"", "audio/mpeg"}}) {
    EXPECT_EQ(route_audio::speech_content_type(format), type) << format;
  }
}

TEST(AudioReplies, SecondsToMilli) {
  struct Row {
    double seconds;
    std::uint64_t milli;
  };
  // Any fraction of a millisecond rounds up, so 0.0004 s and even 1e-300 s cost 1, while both
  // zeros cost 0. The product is taken from the decimal form of the number, which keeps 2.007 at
  // 2007 and not 2008. Results beyond 64 bits stop at the maximum: 1e17 s would be 1e20 ms, above
  // about 1.8e19.
  for (const Row& r : std::vector<Row>{{0.0, 0},
                                       {-0.0, 0},
                                       {2.0001, 2001},
                                       {2.007, 2007},
                                       {0.0004, 1},
                                       {1e-300, 1},
                                       {12, 12000},
                                       {1.5, 1500},
                                       {18446744073709551.615, 18446744073709550000u},  // 1.844674407370955e16 s
                                       {1e17, std::numeric_limits<std::uint64_t>::max()},
                                       {1e300, std::numeric_limits<std::uint64_t>::max()}}) {
    EXPECT_EQ(audio_reply::seconds_to_milli(r.seconds), r.milli) << r.seconds;
  }
}

}  // namespace
