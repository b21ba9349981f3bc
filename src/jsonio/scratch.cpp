#include "jsonio/scratch.h"

#include <cstddef>

namespace jsonio {

namespace {

// Room for the DOM of an ordinary frame (a chat chunk takes well under 2 KiB).
constexpr std::size_t kBufferBytes = 16 * 1024;

struct ThreadScratch {
  alignas(std::max_align_t) unsigned char buffer[kBufferBytes];
  boost::json::monotonic_resource* open = nullptr;
};

ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

}  // namespace

ScratchScope::ScratchScope() {
  ThreadScratch& t = thread_scratch();
  if (t.open == nullptr) {
    own_.emplace(t.buffer, sizeof t.buffer);
    t.open = &*own_;
  }
  storage_ = boost::json::storage_ptr(t.open);
}

ScratchScope::~ScratchScope() {
  storage_ = boost::json::storage_ptr();
  if (own_) thread_scratch().open = nullptr;
}

}  // namespace jsonio
