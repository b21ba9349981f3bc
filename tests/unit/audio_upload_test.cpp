// The transcription upload reader: choosing the form, the multipart and
// JSON forms with each refusal and its words, and every limit at its edge.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_upload/upload_reader.h"
#include "common/base64.h"
#include "jsonio/compact_json.h"

namespace {

using audio_upload::BodyFailure;
using audio_upload::UploadReader;
using audio_upload::UploadResult;

const std::string kMultipart = "multipart/form-data; boundary=BOUND";

struct FormPart {
  std::string name;  // "<none>": no name parameter
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string value;
};

std::string form(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& p : parts) {
    body += "--BOUND\r\nContent-Disposition: form-data";
    if (p.name != "<none>") body += "; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.value + "\r\n";
  }
  return body + "--BOUND--\r\n";
}

FormPart file(std::string bytes = "RIFF") { return {"file", "a.wav", "audio/wav", std::move(bytes)}; }
FormPart field(std::string name, std::string value) {
  return {std::move(name), std::nullopt, std::nullopt, std::move(value)};
}

// Reads `body` in chunks of `chunk` bytes.
UploadResult read(const std::optional<std::string>& content_type, std::string_view body,
                  std::size_t chunk = 4096) {
  UploadReader r(content_type ? &*content_type : nullptr);
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    if (auto e = r.feed(body.substr(i, chunk))) return common::unexpected(std::move(*e));
  }
  return r.finish();
}

// The error as "status code message [param]".
std::string refusal(const UploadResult& r) {
  if (r) return "ok";
  const errors::PublicError& e = r.error();
  EXPECT_EQ(e.error_type, "invalid_request_error");
  std::string s = std::to_string(e.status_code) + " " + e.code + " " + e.message;
  if (e.param) s += " [" + *e.param + "]";
  return s;
}

std::string fields(const UploadResult& r) { return jsonio::compact_json(r->fields); }

TEST(AudioUpload, MultipartForm) {
  std::string body = form({field("model", "m"), file(std::string("\x00\x01wav", 5)), field("temperature", " 0.2 "),
                           field("timestamp_granularities[]", "word"),
                           field("timestamp_granularities[]", "segment"), field("x", "1"),
                           field("x[]", "dropped"), field("<none>", "anon"),
                           field("File", "text, not the file")});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, body.size()}) {
    UploadResult r = read("Multipart/Form-Data; boundary=BOUND", body, chunk);
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(fields(r),
              "{\"model\":\"m\",\"temperature\":0.2,\"timestamp_granularities\":[\"word\","
              "\"segment\"],\"x\":\"1\",\"\":\"anon\",\"File\":\"text, not the file\"}");
    EXPECT_EQ(r->audio, (audio_upload::AudioUpload{std::string("\x00\x01wav", 5), "a.wav", "audio/wav"}));
  }
}

TEST(AudioUpload, MultipartFileDefaultsAndNames) {
  UploadResult bare = read(kMultipart, form({{"file", std::nullopt, std::nullopt, "b"}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->audio.filename, "audio");
  EXPECT_EQ(bare->audio.content_type, "application/octet-stream");

  UploadResult quoted =
      read(kMultipart, form({{"file", "..\\\\d/\\\"q\\\".mp3", "audio/mpeg; x=1", "b"}}));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->audio.filename, "..\\d/\"q\".mp3");
  EXPECT_EQ(quoted->audio.content_type, "audio/mpeg; x=1");

  std::string e_acute = "\xC3\xA9";
  std::string name256;
  for (int i = 0; i < 256; ++i) name256 += e_acute;
  EXPECT_EQ(refusal(read(kMultipart, form({{"file", name256, std::string(128, 't'), "b"}}))), "ok");
  const std::string too_long =
      "400 invalid_request The file part's filename must be at most 256 characters and its "
      "content type at most 128. [file]";
  EXPECT_EQ(refusal(read(kMultipart, form({{"file", name256 + "x", std::nullopt, "b"}}))), too_long);
  EXPECT_EQ(refusal(read(kMultipart, form({{"file", "a", std::string(129, 't'), "b"}}))), too_long);
}

TEST(AudioUpload, MultipartTemperature) {
  struct Row {
    std::string value;
    std::string json;
  };
  for (const Row& row : std::vector<Row>{{" 0.2\t", "0.2"},
                                         {"1", "1.0"},
                                         {"+1.5", "1.5"},
                                         {"-0", "-0.0"},
                                         {"1e-3", "0.001"},
                                         {"warm", "\"warm\""},
                                         {"inf", "\"inf\""},
                                         {"NaN", "\"NaN\""},
                                         {"1e999", "\"1e999\""},
                                         {"1e-400", "0.0"},
                                         {"-1e-400", "-0.0"},
                                         {"+2e-324", "0.0"},
                                         {"0.00001e-320", "0.0"},
                                         {"1000e-330", "0.0"},
                                         {"1e-99999999999999999999", "0.0"},
                                         {"5e-324", "5e-324"},
                                         {"0.001e311", "1e+308"},
                                         {"1000e306", "\"1000e306\""},
                                         {"1e99999999999999999999", "\"1e99999999999999999999\""},
                                         {"", "\"\""},
                                         {"0.2x", "\"0.2x\""}}) {
    UploadResult r = read(kMultipart, form({file(), field("temperature", row.value)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(fields(r), "{\"temperature\":" + row.json + "}") << row.value;
  }
}

TEST(AudioUpload, MultipartRefusals) {
  auto many = [](std::size_t n) {
    std::vector<FormPart> parts{file()};
    for (std::size_t i = 0; i < n; ++i) parts.push_back(field("f" + std::to_string(i), "v"));
    return parts;
  };
  auto plus = [](std::vector<FormPart> parts, FormPart extra) {
    parts.push_back(std::move(extra));
    return parts;
  };
  struct Row {
    std::string body;
    std::string want;
  };
  const std::string long_value(16385, 'w');
  const std::vector<Row> rows = {
      {form(many(32)), "ok"},
      {form(plus(many(32), field("f33", "v"))), "400 invalid_request The upload carries too many form fields."},
      {form(plus(many(32), field("f0", "v"))), "400 invalid_request The upload carries too many form fields."},
      {form(plus(many(32), field("l[]", "v"))), "400 invalid_request The upload carries too many form fields."},
      {form(plus(plus(many(31), field("l[]", "a")), field("l[]", "b"))), "ok"},
      {form({file(), field("t", std::string(16384, 'w'))}), "ok"},
      {form({file(), field("timestamp_granularities[]", long_value)}),
       "400 invalid_request The timestamp_granularities[] field is longer than 16384 bytes. "
       "[timestamp_granularities]"},
      {form({file(), field("t[][]", long_value)}),
       "400 invalid_request The t[][] field is longer than 16384 bytes. [t]"},
      {form({file(), field("g[]", "word"), field("g[]", "word")}),
       "400 invalid_request g takes at most 2 distinct values. [g]"},
      {form({file(), field("g[]", "a"), field("g[]", "b"), field("g[]", "c")}),
       "400 invalid_request g takes at most 2 distinct values. [g]"},
      {form({file(), field("x[]", "a"), field("x", "b")}),
       "400 invalid_request The x field appears more than once. [x]"},
      {form({file(), field("lang", "\xC3")}), "400 invalid_request A multipart text field is not UTF-8."},
      {form({file(), file()}), "400 invalid_request The upload must carry exactly one file part. [file]"},
      {form({field("File", "x")}), "400 invalid_request The upload must carry a multipart part named file."},
      {form({}), "400 invalid_request The upload must carry a multipart part named file."},
      {form({file(std::string(audio_upload::kAudioLimit, 'a'))}), "ok"},
      {form({file(std::string(audio_upload::kAudioLimit + 1, 'a'))}),
       "413 request_too_large Request body exceeds the gateway limit. Reduce the request size and "
       "resend."},
      // Truncated inside a text part, inside the file part, between parts.
      {form({field("a", "bc")}).substr(0, form({field("a", "bc")}).find("bc") + 1), "400 invalid_request A multipart text field is malformed."},
      {form({file()}).substr(0, form({file()}).find("RIFF") + 2), "400 invalid_request The multipart file part is malformed or truncated."},
      {"--BOUND\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--BOUND",
       "400 invalid_request The multipart upload is malformed or truncated."},
      {"--BOUND\r\nbad head\r\n\r\n", "400 invalid_request The multipart upload is malformed or truncated."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(refusal(read(kMultipart, row.body, 1000)), row.want) << row.body.substr(0, 120);
  }
  EXPECT_EQ(refusal(read("multipart/form-data", form({file()}))),
            "400 invalid_request The multipart upload is malformed.");
}

TEST(AudioUpload, BodyFailuresByPosition) {
  const std::string too_large =
      "413 request_too_large Request body exceeds the gateway limit. Reduce the request size and "
      "resend.";
  struct Row {
    std::optional<std::string> content_type;
    std::string fed;
    BodyFailure why;
    std::string want;
  };
  const std::string file_head = "--BOUND\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nab";
  const std::string text_head = "--BOUND\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nab";
  const std::vector<Row> rows = {
      {kMultipart, "--BOUND\r\n", BodyFailure::size_limit, too_large},
      {kMultipart, "--BOUND\r\n", BodyFailure::broken,
       "400 invalid_request The multipart upload is malformed or truncated."},
      {kMultipart, file_head, BodyFailure::size_limit,
       "400 invalid_request The multipart file part is malformed or truncated."},
      {kMultipart, text_head, BodyFailure::size_limit, "400 invalid_request A multipart text field is malformed."},
      {std::nullopt, "{", BodyFailure::broken, too_large},
      {"application/json", "", BodyFailure::size_limit, too_large},
  };
  for (const Row& row : rows) {
    UploadReader r(row.content_type ? &*row.content_type : nullptr);
    ASSERT_FALSE(r.feed(row.fed));
    EXPECT_EQ(refusal(common::unexpected(r.fail(row.why))), row.want) << row.fed;
  }
}

std::string json_upload(std::string_view data, std::string_view format_member = "") {
  return "{\"model\":\"m\",\"input_audio\":{\"data\":\"" + std::string(data) + "\"" +
         std::string(format_member) + "},\"language\":\"en\",\"prompt\":\"p\"}";
}

TEST(AudioUpload, JsonForm) {
  const std::string b64 = common::base64_encode("ID3 audio");
  UploadResult r = read(std::nullopt, json_upload(b64, ",\"format\":\"MP3\""));
  ASSERT_TRUE(r) << refusal(r);
  // The removed member's place is taken by the last member.
  EXPECT_EQ(fields(r), "{\"model\":\"m\",\"prompt\":\"p\",\"language\":\"en\"}");
  EXPECT_EQ(r->audio, (audio_upload::AudioUpload{"ID3 audio", "audio.mp3", "audio/mpeg"}));

  UploadResult wav = read("text/plain", json_upload(b64));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->audio.filename, "audio.wav");
  EXPECT_EQ(wav->audio.content_type, "audio/wav");
  // A content type that is not visible ASCII counts as absent: JSON form.
  EXPECT_TRUE(read("multipart/form-data; boundary=B\x01", json_upload(b64)));
}

TEST(AudioUpload, JsonRefusals) {
  const std::string b64 = common::base64_encode("abcd");
  struct Row {
    std::string body;
    std::string want;
  };
  const std::string bad_format =
      "400 invalid_request input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, "
      "opus, wav, or webm. [input_audio.format]";
  const std::vector<Row> rows = {
      {"{\"source_url\":null,\"input_audio\":7}",
       "400 unsupported_parameter source_url is not supported. Upload the audio as a multipart "
       "file or as input_audio base64."},
      {"[1]", "400 invalid_json Request body must contain valid JSON. Re-encode the payload and resend."},
      {"{\"a\":1} x", "400 invalid_json Request body must contain valid JSON. Re-encode the payload and resend."},
      {"{\"model\":\"m\"}",
       "400 invalid_request The upload must carry a multipart file part or an input_audio object."},
      {"{\"input_audio\":\"x\"}",
       "400 invalid_request The upload must carry a multipart file part or an input_audio object."},
      {"{\"input_audio\":{\"data\":\"" + b64 + "\",\"format\":\"wav\",\"url\":1}}",
       "400 invalid_request input_audio.url is not supported; input_audio takes data and format. "
       "[input_audio.url]"},
      {"{\"input_audio\":{\"format\":\"wav\"}}", "400 invalid_request input_audio.data must be base64 audio."},
      {"{\"input_audio\":{\"data\":5}}", "400 invalid_request input_audio.data must be base64 audio."},
      {json_upload("YWJjZA"), "400 invalid_request input_audio.data is not valid base64."},
      {json_upload("YWJj ZA=="), "400 invalid_request input_audio.data is not valid base64."},
      {json_upload(b64, ",\"format\":null"), bad_format},
      {json_upload(b64, ",\"format\":\"aiff\""), bad_format},
      {json_upload(b64, ",\"format\":\"opus\""), "ok"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(read(std::nullopt, row.body)), row.want) << row.body;
}

TEST(AudioUpload, JsonLimits) {
  const std::string too_large =
      "413 request_too_large Request body exceeds the gateway limit. Reduce the request size and "
      "resend.";
  // Base64 of the largest audio, padded with a filler member to the body limit.
  auto body_with = [](std::size_t audio_bytes, std::size_t total) {
    std::string b64 = common::base64_encode(std::string(audio_bytes, 'a'));
    std::string head = "{\"input_audio\":{\"data\":\"" + b64 + "\"},\"pad\":\"";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  EXPECT_EQ(refusal(read(std::nullopt, body_with(audio_upload::kAudioLimit, audio_upload::kBodyLimit),
                         1 << 20)),
            "ok");
  EXPECT_EQ(refusal(read(std::nullopt,
                         body_with(audio_upload::kAudioLimit, audio_upload::kBodyLimit + 1), 1 << 20)),
            too_large);
  EXPECT_EQ(refusal(read(std::nullopt,
                         body_with(audio_upload::kAudioLimit + 1, audio_upload::kBodyLimit), 1 << 20)),
            too_large);
  // At most 4,096 values, so that the parsed document is bounded by its
  // strings' text: the object, input_audio, its data, the list, and 4,092
  // numbers in it are read; one number more is refused.
  auto numbers = [](std::size_t n) {
    std::string list = "0";
    for (std::size_t i = 1; i < n; ++i) list += ",0";
    return "{\"input_audio\":{\"data\":\"YWJj\"},\"list\":[" + list + "]}";
  };
  EXPECT_EQ(refusal(read(std::nullopt, numbers(4092))), "ok");
  EXPECT_EQ(refusal(read(std::nullopt, numbers(4093))),
            "400 invalid_json Request body must contain valid JSON. Re-encode the payload and resend.");
}

}  // namespace
