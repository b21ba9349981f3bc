#pragma once
// The bytes a client received, as the response tap hands them over, kept raw
// until the delivery worker decodes them into the record's response member.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "capture/record/record.h"
#include "capture/relay/relay.h"
#include "capture/response/body_budget.h"

namespace capture::response {

struct WireResponse {
  std::string body;                      // the bytes kept in memory
  std::optional<relay::Relay> relay;     // moved in when the entry is emitted
  BodyCharge charge;                     // released once decoded
  std::shared_ptr<spill::SpillFile> spill;  // the body lives here instead
  std::uint64_t maximum = 0;             // ceiling on the decoded member's size
  // The body budget's ceiling, within which a spilled body is read back
  // (`read_back_room`).
  std::uint64_t body_ceiling = 0;
  std::uint16_t status = 0;
  bool sse = false;
  bool truncated = false;
  bool client_disconnected = false;

  // What the entry is charged for the wire response: 280, plus the relay's
  // charge when one is attached.
  std::uint64_t charge_bytes() const;

  // The room a spilled body is read back in: the body budget its charge
  // counted against, under `body_ceiling`; none without a budget.
  std::shared_ptr<spill::ReadBackRoom> read_back_room() const;

  // Consumes the wire response. Absent for a body that is not JSON, a
  // partial JSON body, or one that cannot fit under `maximum`. The frames
  // and a whole body are stored as the client read them, but for the
  // request's `secrets`, cut wherever they spell one (`relay::Secrets`): so
  // an answer's echo of its request (a Responses answer's `tools` and
  // `metadata`) is stored as the context is, and what the model wrote keeps
  // every byte but a value the user gave.
  std::optional<record::Response> decode(const relay::Secrets& secrets) &&;
  // The same for a request that held no secret.
  std::optional<record::Response> decode() &&;
};

// Frames whose stored value would lose digits: (frame index, received text).
using SourceList = std::vector<std::pair<std::size_t, std::string>>;

struct DataFrames {
  boost::json::array frames;
  SourceList sources;
};

// The data frames of an SSE body, each parsed as JSON (a payload that is not
// JSON becomes a JSON string), as the client read them: what the host asks
// to see of its own body. Frames are not normalised.
DataFrames data_frames_with_sources(std::string_view bytes);

// One JSON array text of the frames, with the received text of the frames in
// the source list.
std::string source_frames(const boost::json::array& frames, const SourceList& sources);

}  // namespace capture::response
