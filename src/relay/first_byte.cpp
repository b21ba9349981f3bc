#include "relay/first_byte.h"

#include <atomic>

namespace relay {

namespace {

std::atomic<FirstByteSink> g_sink{nullptr};

}  // namespace

void install_first_byte_sink(FirstByteSink sink) { g_sink.store(sink, std::memory_order_release); }

void report_first_byte(std::chrono::nanoseconds elapsed) {
  if (FirstByteSink sink = g_sink.load(std::memory_order_acquire)) sink(elapsed);
}

}  // namespace relay
