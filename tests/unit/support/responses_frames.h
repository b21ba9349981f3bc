#pragma once
// Helpers for tests of the Responses encoder: running it over events,
// building expected frames and reading frames back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "encode/public_id.h"
#include "encode_responses/sse_encoder.h"
#include "events/event.h"
#include "jsonio/reader.h"

namespace testing_support {

inline const std::string kRespId = encode::stable_public_id("resp", "req-1");
inline const std::string kMsgId = encode::stable_public_id("msg", "req-1");
inline constexpr std::int64_t kCreated = 1700000000;

inline encode_responses::ResponsesSseEncoder responses_encoder(
    encode_responses::envelope::ResponsesEnvelope envelope = {}) {
  return encode_responses::ResponsesSseEncoder("req-1", "m", kCreated, std::move(envelope));
}

// The frames of start and every event, or the first refusal's message (with
// the frames gathered before it).
struct ResponsesRun {
  std::vector<std::string> frames;
  std::string error;
};

inline ResponsesRun run_responses(encode_responses::ResponsesSseEncoder& enc, const std::vector<events::Event>& events,
                                  bool start = true) {
  ResponsesRun r;
  if (start) {
    auto opened = enc.start();
    if (!opened) return {{}, opened.error().message};
    r.frames = *opened;
  }
  for (const events::Event& e : events) {
    auto fed = enc.feed(e);
    if (!fed) {
      EXPECT_EQ(fed.error().status_code, 502);
      EXPECT_EQ(fed.error().code, "invalid_provider_stream");
      EXPECT_EQ(fed.error().error_type, "api_error");
      r.error = fed.error().message;
      return r;
    }
    r.frames.insert(r.frames.end(), fed->begin(), fed->end());
  }
  return r;
}

inline ResponsesRun run_responses(const std::vector<events::Event>& events,
                                  encode_responses::envelope::ResponsesEnvelope envelope = {}) {
  auto enc = responses_encoder(std::move(envelope));
  return run_responses(enc, events);
}

// "event: TYPE\ndata: {"type":TYPE,"sequence_number":N[,members]}\n\n"
inline std::string rframe(std::string_view type, std::uint64_t seq, std::string_view members = "") {
  std::string out = "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) +
                    "\",\"sequence_number\":" + std::to_string(seq);
  if (!members.empty()) out += "," + std::string(members);
  return out + "}\n\n";
}

// The response object of the default envelope for model "m".
inline std::string response_json(std::string_view status, std::string_view output = "[]",
                                 std::string_view usage = "null", std::string_view error = "null",
                                 std::string_view incomplete = "null") {
  std::string completed_at = status == "completed" ? std::to_string(kCreated) : "null";
  return R"({"id":")" + kRespId + R"(","object":"response","created_at":1700000000,"completed_at":)" + completed_at +
         R"(,"status":")" + std::string(status) + R"(","error":)" + std::string(error) +
         R"(,"incomplete_details":)" + std::string(incomplete) +
         R"(,"instructions":null,"metadata":null,"model":"m","output":)" + std::string(output) +
         R"(,"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"usage":)" +
         std::string(usage) + "}";
}

inline std::vector<std::string> opening_frames() {
  return {rframe("response.created", 0, R"("response":)" + response_json("in_progress")),
          rframe("response.in_progress", 1, R"("response":)" + response_json("in_progress"))};
}

// A frame's type line and data object.
struct ParsedFrame {
  std::string type;
  boost::json::object data;
};

inline ParsedFrame parse_frame(const std::string& frame) {
  ParsedFrame p;
  const std::size_t line = frame.find('\n');
  p.type = frame.substr(7, line - 7);
  std::string_view data = std::string_view(frame).substr(line + 7);
  auto value = jsonio::parse(data);
  EXPECT_TRUE(value.has_value()) << frame;
  if (value && value->is_object()) p.data = value->get_object();
  return p;
}

inline std::vector<std::string> frame_types(const std::vector<std::string>& frames) {
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(parse_frame(f).type);
  return types;
}

// The response object of the last frame.
inline boost::json::object last_response(const std::vector<std::string>& frames) {
  return parse_frame(frames.back()).data.at("response").as_object();
}

}  // namespace testing_support
