#pragma once
// Peak memory of a piece of work, measured in a forked child so that what the
// work allocates and frees again still counts, and nothing it leaves behind
// changes the calling process.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace testing_support {

// An instrumented build (ASan, UBSan) runs several times slower and holds
// shadow memory beside what it allocates: bounds on processor time and
// resident memory are sized for the plain build and checked there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif

struct MemoryPeak {
  long resident_kb = -1;  // VmHWM: the most memory resident at once
  long virtual_kb = -1;   // VmPeak: the most address space reserved at once
  long cpu_ms = -1;       // user and system CPU time, whatever else loads the machine
};

// The peaks of a child process that ran `work`.
inline MemoryPeak child_peak(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    work();
    MemoryPeak peak;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        std::sscanf(line, "VmHWM: %ld", &peak.resident_kb);
        std::sscanf(line, "VmPeak: %ld", &peak.virtual_kb);
      }
      std::fclose(status);
    }
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
      peak.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    }
    (void)!write(fds[1], &peak, sizeof peak);
    _exit(0);
  }
  close(fds[1]);
  MemoryPeak peak;
  if (pid > 0 && read(fds[0], &peak, sizeof peak) != sizeof peak) peak = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return peak;
}

// What `work` adds to the peaks of a child that does nothing.
inline MemoryPeak added_peak(const std::function<void()>& work) {
  const MemoryPeak idle = child_peak([] {});
  const MemoryPeak busy = child_peak(work);
  return {busy.resident_kb - idle.resident_kb, busy.virtual_kb - idle.virtual_kb, busy.cpu_ms - idle.cpu_ms};
}

}  // namespace testing_support
