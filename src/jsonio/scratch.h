#pragma once
// Scratch storage for JSON documents that live only while one piece of input
// is read (one provider frame): their values are carved from a per-thread
// buffer instead of costing a malloc each, and whatever spilled past the
// buffer is freed when the outermost scope ends.
//
// A value that outlives the scope (kept in an event, a record or a buffer)
// must be copied out with the default storage,
// `boost::json::value(v, boost::json::storage_ptr())`: a plain copy keeps
// its source's storage and would point into memory the next frame reuses.

#include <optional>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

namespace jsonio {

class ScratchScope {
 public:
  ScratchScope();
  ~ScratchScope();
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;

  // Storage for documents that die before this scope does. A scope opened
  // inside another shares the outer one's storage.
  const boost::json::storage_ptr& storage() const { return storage_; }

 private:
  // Built per outermost scope rather than kept per thread: the resource's
  // next block size only ever grows, so a long-lived one would ask for
  // ever larger blocks after each frame that spilled.
  std::optional<boost::json::monotonic_resource> own_;
  boost::json::storage_ptr storage_;
};

}  // namespace jsonio
