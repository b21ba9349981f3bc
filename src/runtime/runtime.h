#pragma once
// The asynchronous run time of one `serve` call: one multi-threaded
// io_context (one worker per processor core) plus the blocking pool.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/expected.h"

namespace runtime {

class Runtime {
 public:
  // Starts `threads` workers (0: one per available core). Fails with the
  // system's reason when a worker cannot be started.
  static common::Expected<std::unique_ptr<Runtime>, std::string> build(std::size_t threads = 0);
  ~Runtime();

  boost::asio::io_context& context() { return *context_; }

  // Stops the workers, drops every task still alive and joins every thread
  // (the blocking pool included). Called once; the destructor calls it too.
  void shutdown();

 private:
  Runtime();
  struct Threads;
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<Threads> threads_;
  bool shut_down_ = false;
};

}  // namespace runtime
