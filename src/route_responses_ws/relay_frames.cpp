/*
 * Turns an in-process answer into the text of WebSocket frames, without touching a socket. A
 * streamed answer passes chunk by chunk through StreamFrames::feed, which first tries to cut the
 * chunk into slices and otherwise hands it to the decoder, which keeps an unfinished event for the
 * next chunk. Both ways note a terminal event, which the relay asks about when the stream ends.
 * Errors first become an error object, around which error_frame builds the text.
 */
#include "route_responses_ws/relay_frames.h"

#include <array>
#include <utility>

#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/ascii.h"

namespace route_responses_ws {

namespace json = boost::json;

namespace {

bool terminal_name(const std::optional<std::string_view>& event) {
  static constexpr std::array<std::string_view, 4> kNames = {"response.completed", "response.incomplete",
                                                             "response.failed", "error"};
  if (!event) return false;
  for (std::string_view n : kNames) {
    if (*event == n) return true;
  }
  return false;
}

// Both views point into the chunk, so they last only as long as its bytes.
struct Sliced {
  std::optional<std::string_view> event;
  std::string_view data;
};

// The events of a chunk that holds them whole, each with one data line, as
// slices of it; none when it is cut otherwise (or refused: the decoder then
// says why).
std::optional<std::vector<Sliced>> sliced_events(std::string_view chunk) {
  std::vector<Sliced> out;
  std::optional<std::string_view> event;
  std::optional<std::string_view> data;
  bool open = false;
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    auto line = sse::decode_line(chunk.substr(0, lf));
    chunk.remove_prefix(lf + 1);
    if (!line) return std::nullopt;
    if (line->empty()) {
      // An event without data makes no frame, and its name is dropped with it, so here it cannot
      // count as a terminal event.
      if (data) out.push_back({event, *data});
      event.reset();
      data.reset();
      open = false;
      continue;
    }
    open = true;
    std::optional<sse::Field> field = sse::line_field(*line);
    if (!field) continue;
    if (field->name == "data") {
      // Several data lines join into one text, which no single slice of the chunk can show.
      if (data) return std::nullopt;
      data = field->value;
    } else if (field->name == "event") {
      event = field->value;
    }
  }
  // Lines after the last blank line belong to an unfinished event. For example, data:{} with a
  // single newline leaves open set, so the decoder gets the whole chunk, events already sliced
  // included, and none is sent twice.
  if (open) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> readable(std::optional<std::string_view> value) {
  if (!value || !text::visible_ascii_text(*value)) return std::nullopt;
  return std::string(*value);
}

bool answered(std::uint16_t status) { return status >= 200 && status <= 299; }

bool streams(std::uint16_t status, std::optional<std::string_view> content_type) {
  if (!answered(status)) return false;
  // The readable check comes first and fails on an absent header, so content_type is dereferenced
  // only when it has a value.
  return readable(content_type) && text::starts_with(*content_type, "text/event-stream");
}

common::Expected<std::vector<FrameText>, std::string> StreamFrames::feed(std::string_view chunk) {
  std::vector<FrameText> frames;
  // Slicing needs an idle decoder: with half an event held there, the chunk's first lines continue
  // that event and cannot stand alone.
  if (decoder_.idle()) {
    if (std::optional<std::vector<Sliced>> sliced = sliced_events(chunk)) {
      frames.reserve(sliced->size());
      for (const Sliced& e : *sliced) {
        if (!terminal_seen_ && terminal_name(e.event)) terminal_seen_ = true;
        frames.emplace_back(e.data);
      }
      return frames;
    }
  }
  auto events = decoder_.feed(chunk);
  if (!events) return common::unexpected(std::move(events).error());
  frames.reserve(events->size());
  for (sse::SseEvent& e : *events) {
    if (!terminal_seen_ && terminal_name(e.event)) terminal_seen_ = true;
    frames.emplace_back(std::move(e.data));
  }
  return frames;
}

json::value error_object(const errors::PublicError& error) {
  json::value body = error.json_body();
  return std::move(body.get_object()["error"]);
}

std::string error_frame(const json::value& error, std::uint16_t status,
                        const std::optional<std::string>& retry_after) {
  json::object frame;
  frame["type"] = "error";
  frame["error"] = error;
  frame["status"] = status;
  if (retry_after) frame["headers"] = json::object{{"retry-after", *retry_after}};
  return jsonio::compact_json(frame);
}

json::value relayed_error_object(std::string_view body) {
  auto parsed = jsonio::parse(body);
  if (parsed && parsed->is_object()) {
    if (json::value* e = parsed->get_object().if_contains("error")) return std::move(*e);
  }
  // Only the error object is replaced: relay_whole still sends the answer's own status with it.
  return error_object(errors::PublicError::internal_error());
}

errors::PublicError incomplete_stream() {
  return errors::PublicError::make(502, "incomplete_stream",
                                   "The response stream ended before its terminal event. Resend the request.",
                                   "server_error");
}

errors::PublicError binary_frame_refused() {
  return errors::PublicError::make(
      400, "invalid_request",
      "Binary WebSocket frames are not supported. Send one JSON response.create object per text frame.",
      "invalid_request_error");
}

}  // namespace route_responses_ws
