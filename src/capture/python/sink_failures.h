#pragma once
// A capture sink's exceptions, named where they happen: a sink that raises
// (a typo in the host's code) has its records retried until their window
// passes, so the first exception of each kind leaves one
// "capture_sink_failed" line at once, with its type and the file and line
// where it arose, never its text, which may carry what the record held. A
// batch sink's reply of the wrong shape (a missing `return`, a list of
// numbers) has its records retried alike, and is named the same way, once
// per shape, with a "capture_sink_reply_refused" line.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace capture::python {

class SinkFailures {
 public:
  // With the interpreter lock held and the sink's exception pending: clears
  // it, and names it when its kind is new. Used by the delivery worker
  // alone.
  void take();
  // A reply of the wrong shape: `fault` (what is wrong with it) and `type`
  // (the Python type that made it so) name the shape; `records` and
  // `answers` (none when the reply has no length) are written beside it.
  // Named when the shape is new.
  void refused_reply(std::string_view fault, std::string_view type, std::size_t records,
                     std::optional<std::size_t> answers);

 private:
  // Past this many kinds a host's types are not remembered any more: the
  // lines stop, the memory stays bounded.
  static constexpr std::size_t kMostKinds = 64;
  std::set<std::string> named_;
  std::set<std::pair<std::string, std::string>> shapes_;
};

}  // namespace capture::python
