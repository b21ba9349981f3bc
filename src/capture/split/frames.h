#pragma once
// Copying a spilled event stream into a frames part: one line per event,
// each the event's data as one JSON value.

#include <optional>
#include <string_view>

#include "capture/split/builder.h"

namespace capture::split {

inline constexpr std::size_t kMaximumEventBytes = 67'108'864;

// Reads SSE bytes piece by piece and writes each complete event's data.
class FramesCopier {
 public:
  explicit FramesCopier(spill::BudgetWriter& out) : out_(out) {}

  // Feeds bytes; false when writing failed.
  bool feed(std::string_view bytes);
  // Whether any event was dropped for its size.
  bool dropped() const { return dropped_; }

 private:
  bool line(std::string_view line);
  bool finish_event();

  spill::BudgetWriter& out_;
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
                                       bool& dropped);

}  // namespace capture::split
