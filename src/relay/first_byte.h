#pragma once
// Where relays report the time to their first body byte: the process-wide
// `time_to_first_byte_ms` histogram. The server installs the histogram's
// recorder once at start-up; until then nothing is recorded.

#include <chrono>

namespace relay {

using FirstByteSink = void (*)(std::chrono::nanoseconds elapsed);

// Replaces the sink (null turns reporting off). Safe from any thread.
void install_first_byte_sink(FirstByteSink sink);
// Reports one duration to the installed sink, if any.
void report_first_byte(std::chrono::nanoseconds elapsed);

}  // namespace relay
