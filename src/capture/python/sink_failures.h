#pragma once
// A capture sink's exceptions, named where they happen: a sink that raises
// (a typo in the host's code) has its records retried until their window
// passes, so the first exception of each kind leaves one
// "capture_sink_failed" line at once, with its type and the file and line
// where it arose, never its text, which may carry what the record held.

#include <cstddef>
#include <set>
#include <string>

namespace capture::python {

class SinkFailures {
 public:
  // With the interpreter lock held and the sink's exception pending: clears
  // it, and names it when its kind is new. Used by the delivery worker
  // alone.
  void take();

 private:
  // Past this many kinds a host's types are not remembered any more: the
  // lines stop, the memory stays bounded.
  static constexpr std::size_t kMostKinds = 64;
  std::set<std::string> named_;
};

}  // namespace capture::python
