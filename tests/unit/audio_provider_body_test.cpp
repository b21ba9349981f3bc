// The multipart request of a transcription attempt: the boundary, the text
// parts made of the rung's payload, the file part, and content that would
// hold the delimiter.

#include <gtest/gtest.h>

#include "jsonio/reader.h"
#include "route_audio/provider_body.h"

namespace {

using audio_upload::AudioUpload;

// The parse result is dereferenced without a check, so each literal passed here must be valid
// JSON.
boost::json::value json(std::string_view text) { return *jsonio::parse(text); }

AudioUpload upload(std::string bytes = "RIFF") { return AudioUpload{std::move(bytes), "a.wav", "audio/wav"}; }

TEST(AudioProviderBody, BoundaryKeepsTheIdsLettersAndDigitsAndARandomSuffix) {
  // The underscore, hyphen, dot, slash and both bytes of the UTF-8 letter drop out of the id; the
  // hyphens in the result belong to the fixed layout.
  EXPECT_EQ(route_audio::upload_boundary("req_Ab-12.x/\xc3\xa9", "s1"), "tes-gateway-reqAb12x-s1");
  std::string long_id(200, 'a');
  std::string b = route_audio::upload_boundary(long_id);
  // MIME allows a boundary at most 70 characters, so the long id is cut while the prefix and
  // suffix stay whole: 12 + 41 + 1 hyphen + 16 hex digits = 70. The suffix therefore starts at
  // index 54.
  EXPECT_EQ(b.size(), 70u);
  EXPECT_EQ(b.substr(0, 12), "tes-gateway-");
  EXPECT_NE(b, route_audio::upload_boundary(long_id));
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 54), std::string::npos);
}

TEST(AudioProviderBody, PayloadMembersBecomeTextPartsBeforeTheFile) {
  // Strings and numbers become parts, and an array repeats its name once for each string in it, so
  // the 3 in language is dropped. The false, null and object members leave no part.
  auto body = route_audio::multipart_body(
      json(R"({"model":"m","temperature":0.2,"n":3,"language":["en",3,"de"],"stream":false,)"
           R"("response_format":null,"extra":{"a":1}})"),
      upload(), "B");
  ASSERT_TRUE(body);
  auto part = [](std::string name, std::string value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  EXPECT_EQ(*body, part("model", "m") + part("temperature", "0.2") + part("n", "3") + part("language", "en") +
                       part("language", "de") +
                       "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                       "Content-Type: audio/wav\r\n\r\nRIFF\r\n--B--\r\n");
  // A payload that is not an object adds no text parts, so the file part comes first. rfind with
  // position 0 is a starts-with test.
  auto alone = route_audio::multipart_body(json(R"(["model"])"), upload(), "B");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->rfind("--B\r\nContent-Disposition: form-data; name=\"file\"", 0), 0u);
}

TEST(AudioProviderBody, QuotesAndLineBreaksCannotReachThePartHeaders) {
  // Quotes, CR and LF are removed rather than escaped, which keeps the rest of each value on its
  // own header line.
  AudioUpload a{"x", "a\"b\r\nc.wav", "audio/wav\r\nX-Injected: 1"};
  auto body = route_audio::multipart_body(json(R"({"na\"m\re\n":"v"})"), a, "B");
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("name=\"name\"\r\n\r\nv\r\n"), std::string::npos);
  EXPECT_NE(body->find("filename=\"abc.wav\"\r\nContent-Type: audio/wavX-Injected: 1\r\n\r\nx"), std::string::npos);
}

TEST(AudioProviderBody, ContentHoldingTheDelimiterIsRefused) {
  // The JSON escapes decode to a real CRLF before the search. The next case has no line break in
  // the value, yet a value starting with --B would follow the CRLF that ends the part's headers
  // and read as a delimiter.
  EXPECT_FALSE(route_audio::multipart_body(json(R"({"a":"x\r\n--B--"})"), upload(), "B"));
  EXPECT_FALSE(route_audio::multipart_body(json(R"({"a":["ok","--B"]})"), upload(), "B"));
  EXPECT_FALSE(route_audio::multipart_body(json("{}"), upload("RIFF\r\n--B\r\n"), "B"));
  // Near misses pass: neither -B nor --C contains the full --B.
  EXPECT_TRUE(route_audio::multipart_body(json(R"({"a":"-B"})"), upload("--C"), "B"));
}

}  // namespace
