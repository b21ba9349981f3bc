/*
 * Turns the bytes kept of an answer into the record to store. An event stream is split into
 * events, each becoming one frame, and the frames are halved until the record fits; a JSON answer
 * is taken whole or refused; a spilled answer passes on as its file, undecoded. For bodies in
 * memory the secrets are cut before parsing, so values and source text both come from the scrubbed
 * bytes. Source text goes beside the values where a wide number or a U+0000 would not survive in
 * them.
 */
#include <boost/json/string.hpp>

#include "capture/budget/budget.h"
#include "capture/relay/secrets.h"
#include "capture/response/storable.h"
#include "capture/response/wire.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/unicode.h"

namespace capture::response {

namespace {

constexpr std::uint64_t kWireResponseBytes = 280;

std::string_view trim_json_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Data that does not parse as JSON, such as "[DONE]", becomes a string frame, so each event yields
// one frame. `joined` is left empty for the next event.
void end_event(std::string& joined, DataFrames& out) {
  std::size_t index = out.frames.size();
  if (auto parsed = jsonio::parse(joined)) {
    boost::json::value value = std::move(parsed).value();
    // The parsed double has already lost its digits, so the text is kept; the index ties it to the
    // frame pushed next.
    if (contains_wide_number(value)) out.sources.emplace_back(index, joined);
    out.frames.push_back(std::move(value));
  } else {
    out.frames.push_back(boost::json::string(text::repair_utf8(joined)));
  }
  joined.clear();
}

// Calls `event` with each complete event's data, its lines joined.
template <class Event>
void each_event(std::string_view bytes, Event event) {
  // `event` must leave this string empty, because the next event's lines are appended to it.
  std::string joined;
  bool pending = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) break;  // an unterminated line is not a line
    std::string_view line = bytes.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // An event is reported at its blank line, so one still open when the bytes run out is
      // dropped. Blank lines with no data before them report nothing.
      if (pending) event(joined);
      pending = false;
      continue;
    }
    if (line.size() >= 5 && line.substr(0, 5) == "data:") {
      std::string_view payload = line.substr(5);
      if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
      // `pending` marks the first line, not the length of `joined`: an empty "data:" followed by
      // "data: b" gives "\nb".
      if (pending) joined.push_back('\n');
      joined.append(payload);
      pending = true;
    }
  }
}

// The frames as the client read them, but for the request's secrets, which
// are cut wherever the frames spell them, across frames too.
DataFrames read_frames(std::string_view bytes, const relay::Secrets& secrets) {
  DataFrames out;
  if (secrets.empty()) {
    each_event(bytes, [&](std::string& joined) { end_event(joined, out); });
    return out;
  }
  std::vector<std::string> events;
  each_event(bytes, [&](std::string& joined) {
    events.push_back(std::move(joined));
    joined.clear();
  });
  secrets.scrub_all(events);
  for (std::string& e : events) end_event(e, out);
  return out;
}

std::optional<record::Response> decode_sse(WireResponse& wire, const relay::Secrets& secrets) {
  DataFrames read = read_frames(wire.body, secrets);
  boost::json::array frames = std::move(read.frames);
  bool truncated = wire.truncated;
  // Each pass builds the full record to measure it and halves the frames when it is too large: 5
  // frames go to 2, 1 and 0. When even the empty list does not fit, there is no record.
  for (;;) {
    std::optional<std::string> source_json;
    if (!read.sources.empty()) {
      // Must run before `normalize`, so that a U+0000 in a frame without a kept text still reaches
      // the source, escaped.
      source_json = source_frames(frames, read.sources);
      for (auto& frame : frames) normalize(frame);
    } else {
      boost::json::value all = std::move(frames);
      source_json = lossless_projection(all);
      frames = std::move(all.get_array());
    }
    record::Response response{record::Response::Sse{std::move(frames), std::move(source_json), wire.status,
                                                     truncated, wire.client_disconnected}};
    if (response.json_bytes() <= wire.maximum) return response;
    auto& sse = std::get<record::Response::Sse>(response.form);
    frames = std::move(sse.frames);
    if (sse.source_json) {
      // The frames were normalised above. Parsing the source brings their U+0000 back, so the next
      // pass can again tell that the shorter list needs a source text.
      if (auto parsed = jsonio::parse(*sse.source_json); parsed && parsed->is_array()) {
        frames = std::move(parsed->get_array());
      }
    }
    if (frames.empty()) return std::nullopt;
    frames.resize(frames.size() / 2);
    truncated = true;
  }
}

std::optional<record::Response> decode_json(WireResponse& wire, const relay::Secrets& secrets) {
  // A cut document is refused here, while a cut list of frames is still usable.
  if (wire.truncated || wire.client_disconnected) return std::nullopt;
  // The request's secrets cut where the answer spells them, its source
  // text alike; every other byte as the client read it.
  if (auto scrubbed = secrets.scrubbed_json(wire.body)) wire.body = std::move(*scrubbed);
  auto parsed = jsonio::parse(wire.body);
  if (!parsed) return std::nullopt;
  boost::json::value value = std::move(parsed).value();
  bool wide = contains_wide_number(value);
  std::optional<std::string> source_json = lossless_projection(value);
  // The compact text would print rounded doubles, so the body itself is the source. The call above
  // is still needed, as it normalises the value.
  if (wide) source_json = wire.body;
  record::Response response{record::Response::Json{std::move(source_json), std::move(value), wire.status}};
  if (response.json_bytes() > wire.maximum) return std::nullopt;
  return response;
}

}  // namespace

std::uint64_t WireResponse::charge_bytes() const {
  std::uint64_t n = kWireResponseBytes;
  if (relay) n = budget::add(n, relay->charge());
  return n;
}

std::shared_ptr<spill::ReadBackRoom> WireResponse::read_back_room() const {
  if (!charge.budget()) return nullptr;
  return std::make_shared<BodyReadBack>(charge.budget(), body_ceiling);
}

std::optional<record::Response> WireResponse::decode() && {
  return std::move(*this).decode(relay::Secrets{});
}

std::optional<record::Response> WireResponse::decode(const relay::Secrets& secrets) && {
  // The charge, the relay and the body go with this object when it returns.
  WireResponse wire = std::move(*this);
  if (wire.spill) {
    return record::Response{record::Response::Spilled{std::move(wire.spill), wire.status, wire.sse,
                                                       wire.truncated, wire.client_disconnected}};
  }
  return wire.sse ? decode_sse(wire, secrets) : decode_json(wire, secrets);
}

DataFrames data_frames_with_sources(std::string_view bytes) { return read_frames(bytes, relay::Secrets{}); }

std::string source_frames(const boost::json::array& frames, const SourceList& sources) {
  std::vector<std::string_view> replaced(frames.size());
  std::vector<bool> has(frames.size(), false);
  for (const auto& [index, text] : sources) {
    // After halving, the list still names frames that are gone; their texts are skipped.
    if (index >= frames.size()) continue;
    replaced[index] = trim_json_space(text);
    has[index] = true;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (has[i]) out.append(replaced[i]);
    else jsonio::append_compact_json(out, frames[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace capture::response
