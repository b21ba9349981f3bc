// The upload read from a streamed request body: pieces reach the reader as
// they arrive, and a body that breaks off or outgrows its limit is refused
// by where it stopped.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/run_time.h"
#include "net/scripted_body.h"
#include "route_audio/upload.h"

namespace {

using server::http::BodyError;
using testing_support::ScriptedBody;

std::string read(const std::string& content_type, ScriptedBody body) {
  testing_support::RunTime rt(1);
  server::http::Request request;
  request.headers.add("content-type", content_type);
  request.body = &body;
  return rt.run([&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await route_audio::read_upload(request);
    if (!r) co_return std::to_string(r.error().status_code) + " " + r.error().message;
    co_return r->audio.filename + " " + std::to_string(r->audio.bytes.size());
  }());
}

const std::string kType = "multipart/form-data; boundary=B";

TEST(AudioUploadRead, PiecesAndEndings) {
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n";
  EXPECT_EQ(read(kType, ScriptedBody({head, "RI", "FF\r\n--", "B--\r\n"}, std::nullopt)), "a.wav 4");
  EXPECT_EQ(read(kType, ScriptedBody({head, "RIFF"}, BodyError::limit_exceeded)),
            "400 The multipart file part is malformed or truncated.");
  EXPECT_EQ(read(kType, ScriptedBody({"--B\r\n"}, BodyError::limit_exceeded)),
            "413 Request body exceeds the gateway limit. Reduce the request size and resend.");
  EXPECT_EQ(read(kType, ScriptedBody({"--B\r\n"}, BodyError::failed)),
            "400 The multipart upload is malformed or truncated.");
  EXPECT_EQ(read(kType, ScriptedBody({}, std::nullopt, audio_upload::kBodyLimit + 1)),
            "413 Request body exceeds the gateway limit. Reduce the request size and resend.");
  EXPECT_EQ(read("application/json", ScriptedBody({"{\"input_audio\":{\"data\":\"", "YWJj\"}}"}, std::nullopt)),
            "audio.wav 3");
  EXPECT_EQ(read("application/json", ScriptedBody({"{\"input_audio\""}, BodyError::failed)),
            "413 Request body exceeds the gateway limit. Reduce the request size and resend.");
}

// A body the server stopped reading on its own account is not the client's
// broken upload: past the deadline it is this route's upload timeout, held
// back for room it is answered as on every route, in either form.
TEST(AudioUploadRead, BodiesTheServerStoppedReading) {
  const std::string timeout = "408 The audio upload did not arrive before the request deadline.";
  const std::string busy = "503 The gateway is holding as many request bodies as it can. Retry later.";
  EXPECT_EQ(read(kType, ScriptedBody({"--B\r\n"}, BodyError::timed_out)), timeout);
  EXPECT_EQ(read(kType, ScriptedBody({"--B\r\n"}, BodyError::busy)), busy);
  EXPECT_EQ(read("application/json", ScriptedBody({"{"}, BodyError::timed_out)), timeout);
  EXPECT_EQ(read("application/json", ScriptedBody({}, BodyError::busy)), busy);
}

// What the reader builds from the body is charged before it is built: the
// body's text, the JSON value parsed from it beside it, and once read only
// the upload itself; a budget that cannot hold the parsed value beside the
// text refuses the upload as held back for room.
TEST(AudioUploadRead, WhatTheReaderHoldsIsChargedFirst) {
  const std::string busy = "503 The gateway is holding as many request bodies as it can. Retry later.";
  const std::size_t audio = 300'000;
  const std::string json = "{\"input_audio\":{\"data\":\"" + std::string(audio / 3 * 4, 'A') + "\"}}";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < json.size(); at += 1 << 16) pieces.push_back(json.substr(at, 1 << 16));

  std::vector<std::uint64_t> holds;
  EXPECT_EQ(read("application/json", std::move(ScriptedBody(pieces, std::nullopt, json.size()).charging(UINT64_MAX, &holds))),
            "audio.wav 300000");
  ASSERT_FALSE(holds.empty());
  const std::uint64_t peak = *std::max_element(holds.begin(), holds.end());
  EXPECT_GE(peak, 2 * json.size());  // the text and the value parsed from it
  EXPECT_LT(peak, 2 * json.size() + (2u << 20));
  EXPECT_GE(holds.back(), audio);  // then the audio alone
  EXPECT_LT(holds.back(), audio + (1u << 20));
  EXPECT_EQ(read("application/json", std::move(ScriptedBody(pieces, std::nullopt, json.size()).charging(peak - 1, nullptr))),
            busy);

  // The multipart file grows to the body's declared length and no further.
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n";
  const std::string form = head + std::string(audio, 'x') + "\r\n--B--\r\n";
  pieces.clear();
  for (std::size_t at = 0; at < form.size(); at += 1 << 16) pieces.push_back(form.substr(at, 1 << 16));
  holds.clear();
  EXPECT_EQ(read(kType, std::move(ScriptedBody(pieces, std::nullopt, form.size()).charging(UINT64_MAX, &holds))),
            "a.wav 300000");
  ASSERT_FALSE(holds.empty());
  EXPECT_GE(holds.back(), audio);
  EXPECT_LE(*std::max_element(holds.begin(), holds.end()), form.size() + (1u << 16) + 2 * audio_upload::kTextValueLimit);
}

}  // namespace
