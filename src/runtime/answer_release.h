#pragma once
// One run's release, at a stop, of the answers that wait for something their
// account does not need: a capture's verdict, a continuation being stored.
// Once the stop's grace has ended the release is set; each such wait ends
// as the request's deadline would end it, and the answer is finished for
// its client, its account following as ever. `waiting` counts the waits
// under way, so that the stop gives their answers the graceful period once
// more to reach their clients.

#include <atomic>
#include <cstdint>

#include "runtime/event.h"

namespace runtime {

struct AnswerRelease {
  Event released;
  std::atomic<std::uint64_t> waiting{0};  // waits under way now
};

}  // namespace runtime
