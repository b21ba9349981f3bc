/*
 * Sorts one WebSocket text frame into a refusal, a prewarm or an in-process request body, and
 * builds the prewarm's answer. The parsed object loses "type" and "generate" on the way, so
 * neither reaches the request body or the prewarm's frame. The prewarm's answer comes from an SSE
 * encoder that is started, given a single completed event, and has its frames cut down to their
 * data. Refusals are returned as values holding a public error.
 */
#include "route_responses_ws/frame.h"

#include <utility>

#include "encode_responses/envelope/envelope.h"
#include "encode_responses/sse_encoder.h"
#include "errors/failure.h"
#include "events/event.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace route_responses_ws {

namespace json = boost::json;

namespace {

errors::PublicError invalid_request(std::string message) {
  return errors::PublicError::make(400, "invalid_request", std::move(message), "invalid_request_error");
}

// Removes `key` the way the frame's members are removed everywhere: the last
// member moves into its place. Returns the removed value.
std::optional<json::value> take(json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Moved out before the erase, which destroys the member and invalidates `it`.
  json::value v = std::move(it->value());
  o.erase(it);
  return v;
}

// The gateway's own 503: the frame's request does not fit what the process
// may hold for request bodies now.
errors::PublicError over_budget() { return errors::Failure::over_budget().public_error(); }

bool asks_for_probabilities(const json::object& o) {
  if (const json::value* include = o.if_contains("include"); include != nullptr && include->is_array()) {
    for (const json::value& item : include->get_array()) {
      if (item.is_string() && item.get_string() == "message.output_text.logprobs") return true;
    }
  }
  // Presence alone counts here, so "logprobs": false answers true as well.
  return o.contains("top_logprobs") || o.contains("logprobs");
}

}  // namespace

FrameDecision decide_frame(std::string_view text, jsonio::Claim* claim) {
  // Looks at the raw text before the parse, so a number found here is what gets reported even when
  // the text is also malformed.
  if (auto wide = jsonio::find_wide_integer(text)) return Refusal{errors::PublicError::wide_integer(*wide)};
  auto parsed = jsonio::parse(text, jsonio::ParseOptions{.claim = claim});
  // Tested first because an over-budget parse is also a failed one and would otherwise be reported
  // as invalid JSON.
  if (!parsed && parsed.error().over_budget) return Refusal{over_budget()};
  if (!parsed || !parsed->is_object()) return Refusal{errors::PublicError::invalid_json()};
  json::object frame = std::move(parsed->get_object());
  std::optional<json::value> type = take(frame, "type");
  if (!type || !type->is_string() || type->get_string() != "response.create") {
    return Refusal{invalid_request(
        "WebSocket request frames must be tagged \"type\": \"response.create\".")};
  }
  // Removed whatever its value, but only a boolean false makes a prewarm: true, null or the string
  // "false" goes on as a request.
  std::optional<json::value> generate = take(frame, "generate");
  if (generate && generate->is_bool() && !generate->get_bool()) {
    // The acknowledgement reads its envelope from a copy of the frame.
    json::value measured(std::move(frame));
    if (claim != nullptr && !claim->add(jsonio::tree_bytes(measured))) return Refusal{over_budget()};
    return Prewarm{std::move(measured.get_object())};
  }
  if (const json::value* stream = frame.if_contains("stream");
      stream != nullptr && stream->is_bool() && !stream->get_bool()) {
    return Refusal{invalid_request("The 'stream' parameter is not supported on /v1/responses.")};
  }
  // An explicit false was refused above; a missing, null or non-boolean "stream" becomes true
  // here.
  frame["stream"] = true;
  const json::value rewritten(std::move(frame));
  const std::uint64_t body_bytes = jsonio::string_bytes(jsonio::compact_json_size(rewritten));
  if (claim != nullptr && !claim->add(body_bytes)) return Refusal{over_budget()};
  return InProcess{jsonio::compact_json(rewritten)};
}

std::optional<std::string_view> frame_data(std::string_view sse_frame) {
  static constexpr std::string_view kMarker = "\ndata: ";
  std::size_t at = sse_frame.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + kMarker.size();
  if (sse_frame.size() < start + 2 || sse_frame.substr(sse_frame.size() - 2) != "\n\n") return std::nullopt;
  // For "event: T\ndata: {}\n\n" the marker is at 8, the data starts at 15 and the size is 19, so
  // two bytes, "{}", are returned. The view points into `sse_frame` and must not outlive it.
  return sse_frame.substr(start, sse_frame.size() - 2 - start);
}

PrewarmReply prewarm_reply(const json::object& frame, std::int64_t created,
                           std::atomic<std::uint64_t>& sequence) {
  PrewarmReply out;
  if (frame.contains("gateway")) {
    errors::PublicError e = errors::PublicError::make(
        400, "unsupported_parameter", "gateway requires generate=true. Remove gateway for a prewarm request.",
        "invalid_request_error");
    e.param = "gateway";
    out.error = std::move(e);
    return out;
  }
  if (asks_for_probabilities(frame)) {
    out.error = invalid_request("Responses probability output requires generate=true.");
    return out;
  }
  std::string model;
  if (const json::value* m = frame.if_contains("model"); m != nullptr && m->is_string()) {
    model = std::string(m->get_string());
  }
  auto envelope = encode_responses::envelope::read_envelope(json::value(frame));
  // The number goes into the encoder's seed: with `created` 1700000000 and a counter at 4 the seed
  // is "prewarm:1700000000:4", and the next prewarm gets 5.
  const std::uint64_t n = sequence.fetch_add(1, std::memory_order_seq_cst);
  std::string seed = "prewarm:" + std::to_string(created) + ":" + std::to_string(n);
  encode_responses::ResponsesSseEncoder encoder(
      seed, std::move(model), created,
      envelope ? std::move(*envelope) : encode_responses::envelope::ResponsesEnvelope::default_envelope());
  auto started = encoder.start();
  if (!started) {
    out.error = std::move(started).error();
    return out;
  }
  auto completed = encoder.feed(events::Event(events::Event::Completed{}));
  if (!completed) {
    out.error = std::move(completed).error();
    return out;
  }
  // Joined only after both encoder calls succeeded, so a failure in either leaves `out.frames`
  // empty. The opening frames must stay ahead of the completed ones.
  encode::Frames sse = std::move(*started);
  for (std::string& f : *completed) sse.push_back(std::move(f));
  for (const std::string& f : sse) {
    std::optional<std::string_view> data = frame_data(f);
    if (!data) {
      // Frames converted before this one stay in the reply and go out ahead of the error.
      out.error = errors::PublicError::internal_error();
      break;
    }
    out.frames.emplace_back(*data);
  }
  return out;
}

}  // namespace route_responses_ws
