#pragma once
// SIGINT and SIGTERM for `serve`: installed with sigaction while at least one
// server runs, the host's previous handlers restored when the last one ends.
// The handler only writes one byte to each registered server's pipe.

#include <memory>
#include <string>

#include "common/expected.h"

namespace gateway {

// Marks a stop-signal handler as running, for its lifetime: the handler
// holds one while it writes, and a listener going away waits for all of
// them before it closes its pipe. Tests use it to stand for a handler
// running on another thread.
class SignalHandlerScope {
 public:
  SignalHandlerScope();
  ~SignalHandlerScope();
  SignalHandlerScope(const SignalHandlerScope&) = delete;
  SignalHandlerScope& operator=(const SignalHandlerScope&) = delete;
};

class SignalListener {
 public:
  // Installs the handlers (the first listener of the process) and registers
  // a pipe; fails with the system's reason.
  static common::Expected<std::unique_ptr<SignalListener>, std::string> install();
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // The read end of the pipe: readable once a signal has arrived. The
  // listener keeps ownership.
  int fd() const { return read_fd_; }

 private:
  SignalListener(int slot, int read_fd) : slot_(slot), read_fd_(read_fd) {}
  int slot_;
  int read_fd_;
};

}  // namespace gateway
