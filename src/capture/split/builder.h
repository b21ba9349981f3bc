#pragma once
// The state of one record split: the marker of its references, the part
// files made so far, and the writing of string, value and frames parts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "capture/spill/store.h"

namespace capture::split {

inline constexpr std::string_view kMarkerPrefix = "$tessaline_capture_part_";

// One part of a split record; the file stays on disk while it is held.
struct Part {
  spill::SpillFile file;
  std::uint64_t bytes = 0;
  bool frames = false;
};

class Builder {
 public:
  Builder(std::string marker, const spill::SpillStore& store)
      : marker_(std::move(marker)), store_(store) {}

  // {marker: index}
  static boost::json::object reference(std::string_view marker, std::size_t index);
  boost::json::object reference(std::size_t index) const { return reference(marker_, index); }

  // Writes a new part file through `write` and appends it to the part list;
  // its index, or none when the file could not be made or written.
  std::optional<std::size_t> add_part(const std::function<bool(spill::BudgetWriter&)>& write,
                                      bool frames);
  // A string part holding `s` as one JSON string literal; its reference.
  std::optional<boost::json::object> string_part(std::string_view s);
  // Appends a finished file as a json part.
  std::size_t append(spill::SpillFile file, std::uint64_t bytes, bool frames);

  // Moves every string value of at least `threshold` bytes into a part,
  // leaving its reference in place; a string that cannot be moved stays and
  // sets `failed`.
  void extract_strings(boost::json::value& value, std::uint64_t threshold);

  const std::string& marker() const { return marker_; }
  std::vector<Part>& parts() { return parts_; }
  const spill::SpillStore& store() const { return store_; }
  bool failed() const { return failed_; }
  // True once a part failed that the store could never hold beside the
  // parts already written, however empty it were, or failed for anything
  // but the spill budget (a file that cannot be made or written): no later
  // split is expected to succeed.
  bool failed_for_good() const { return failed_for_good_; }
  // Notes a part of `bytes` that could not be written, and says whether it
  // was one that could never fit.
  bool never_fits(std::uint64_t bytes);

 private:
  std::string marker_;
  const spill::SpillStore& store_;
  std::vector<Part> parts_;
  bool failed_ = false;
  bool failed_for_good_ = false;
};

// Writes `s` as a JSON string literal, escaping it piece by piece.
bool write_json_string(spill::BudgetWriter& writer, std::string_view s);

}  // namespace capture::split
