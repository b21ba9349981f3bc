#pragma once
// Copying a spilled event stream into a frames part: one line per event,
// each the event's data as one JSON value.

#include <optional>
#include <string_view>

#include "capture/relay/secrets.h"
#include "capture/split/builder.h"

namespace capture::split {

inline constexpr std::size_t kMaximumEventBytes = 67'108'864;

// Reads SSE bytes piece by piece and writes each complete event's data.
// With the request's secrets, a value spelled across events is cut from
// events already passed: the stream is read twice, first by `scrub` for the
// cuts alone, then copied with them (`cuts`, sorted).
class FramesCopier {
 public:
  explicit FramesCopier(spill::BudgetWriter& out) : out_(&out) {}
  // The first reading: nothing is written, each event's cuts are gathered.
  explicit FramesCopier(relay::Scrub& scrub, std::vector<relay::Cut>& cuts) : scrub_(&scrub), found_(&cuts) {}
  // The second: each event written with its cuts.
  FramesCopier(spill::BudgetWriter& out, const std::vector<relay::Cut>& cuts) : out_(&out), cuts_(&cuts) {}

  // Feeds bytes; false when writing failed.
  bool feed(std::string_view bytes);
  // Whether any event was dropped for its size.
  bool dropped() const { return dropped_; }

 private:
  bool line(std::string_view line);
  bool finish_event();

  spill::BudgetWriter* out_ = nullptr;
  relay::Scrub* scrub_ = nullptr;
  std::vector<relay::Cut>* found_ = nullptr;
  const std::vector<relay::Cut>* cuts_ = nullptr;
  std::size_t next_cut_ = 0;
  std::uint32_t events_ = 0;
  std::string line_;
  bool overlong_ = false;
  std::string data_;
  bool has_data_ = false;
  bool dropping_ = false;
  bool dropped_ = false;
};

// Makes the frames part from the spill file; its index, or none when the
// part could not be made or the spill file read. `dropped` tells whether an
// event was left out.
std::optional<std::size_t> frames_part(Builder& builder, const spill::SpillFile& spill,
                                       const relay::Secrets& secrets, bool& dropped);

}  // namespace capture::split
