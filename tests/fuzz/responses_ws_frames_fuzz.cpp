// The Responses WebSocket session's decisions over any bytes: a text frame
// is refused, acknowledged as a prewarm or turned into a request body that
// is a JSON object asking for a stream; an answer's event stream gives the
// same frames and the same verdict however its body is cut; a relayed error
// body always yields an error frame.
#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_input.h"
#include "jsonio/reader.h"
#include "route_responses_ws/frame.h"
#include "route_responses_ws/relay_frames.h"

namespace {

namespace ws = route_responses_ws;

void check_frame(std::string_view text) {
  ws::FrameDecision d = ws::decide_frame(text);
  if (const auto* refusal = std::get_if<ws::Refusal>(&d)) {
    fuzz::require(refusal->error.status_code == 400, "a refused frame is a 400");
    return;
  }
  if (const auto* prewarm = std::get_if<ws::Prewarm>(&d)) {
    std::atomic<std::uint64_t> sequence{0};
    ws::PrewarmReply reply = ws::prewarm_reply(prewarm->frame, 0, sequence);
    fuzz::require(reply.error || reply.frames.size() == 3, "a prewarm is refused or acknowledged whole");
    for (const std::string& f : reply.frames) {
      fuzz::require(static_cast<bool>(jsonio::parse(f)), "prewarm frames are JSON");
    }
    return;
  }
  auto body = jsonio::parse(std::get<ws::InProcess>(d).body);
  fuzz::require(body && body->is_object(), "a request body is a JSON object");
  const auto& o = body->get_object();
  const boost::json::value* stream = o.if_contains("stream");
  fuzz::require(stream != nullptr && stream->is_bool() && stream->get_bool(), "a request body asks for a stream");
  fuzz::require(!o.contains("type") && !o.contains("generate"), "a request body carries no frame members");
}

struct Relayed {
  std::vector<std::string> frames;
  bool refused = false;
  bool terminal = false;
  bool operator==(const Relayed&) const = default;
};

Relayed relay(const std::vector<std::string_view>& pieces) {
  ws::StreamFrames frames;
  Relayed out;
  for (std::string_view p : pieces) {
    auto got = frames.feed(p);
    if (!got) {
      out.refused = true;
      break;
    }
    for (const ws::FrameText& f : *got) {
      out.frames.push_back(std::visit([](const auto& t) { return std::string(t); }, f));
    }
  }
  out.terminal = frames.terminal_seen();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Split split = fuzz::split(data, size);
  check_frame(split.stream);
  Relayed whole = relay({split.stream});
  Relayed cut = relay(split.pieces);
  // A refusal may come before or after the frames of earlier pieces; what
  // must agree is the verdict, and the frames when the stream is accepted.
  fuzz::require(whole.refused == cut.refused, "cuts change the decoder's verdict");
  if (!whole.refused) fuzz::require(whole == cut, "cuts change the relayed frames");
  std::string frame = ws::error_frame(ws::relayed_error_object(split.stream), 500, std::nullopt);
  fuzz::require(static_cast<bool>(jsonio::parse(frame)), "an error frame is JSON");
  return 0;
}
