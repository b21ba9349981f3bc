// SIGINT and SIGTERM while servers run: every listener hears a signal, the
// previous handlers come back with the last listener, and a listener that
// cannot be installed says why.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/signals.h"

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 1000) == 1;
}

std::atomic<int> g_host_signals{0};
extern "C" void host_handler(int) { ++g_host_signals; }

TEST(SignalListener, FansOutSignalsAndRestoresTheHostHandlers) {
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  struct sigaction saved_int, saved_term;
  ASSERT_EQ(::sigaction(SIGINT, &host, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &host, &saved_term), 0);
  {
    auto a = gateway::SignalListener::install();
    auto b = gateway::SignalListener::install();
    ASSERT_TRUE(a && b);
    ::raise(SIGTERM);
    EXPECT_TRUE(readable((*a)->fd()));
    EXPECT_TRUE(readable((*b)->fd()));
    EXPECT_EQ(g_host_signals.load(), 0);
  }
  ::raise(SIGINT);
  EXPECT_EQ(g_host_signals.load(), 1);
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

TEST(SignalListener, RefusesWithAReasonWhenNoSlotIsLeft) {
  std::vector<std::unique_ptr<gateway::SignalListener>> held;
  while (true) {
    auto l = gateway::SignalListener::install();
    if (!l) {
      EXPECT_EQ(l.error(), "too many servers running in this process");
      break;
    }
    held.push_back(std::move(*l));
    ASSERT_LE(held.size(), 1000u);
  }
  EXPECT_EQ(held.size(), 64u);
}

// The pipe's write end must outlive every handler that may have read its
// number: closed early, the number can be reused and the handler's write
// lands in a stranger's descriptor. A duplicate of the read end sees the
// write end still open (no end of file) while a handler runs.
TEST(SignalListener, KeepsThePipeOpenWhileAHandlerRuns) {
  auto listener = gateway::SignalListener::install();
  ASSERT_TRUE(listener);
  int read_copy = ::dup((*listener)->fd());
  ASSERT_GE(read_copy, 0);
  std::atomic<bool> gone{false};
  std::thread closer;
  {
    gateway::SignalHandlerScope handler_running;
    closer = std::thread([&] {
      listener->reset();
      gone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char b;
    EXPECT_EQ(::read(read_copy, &b, 1), -1);  // EAGAIN: a writer is still there
    EXPECT_FALSE(gone.load());
  }
  closer.join();
  char b;
  EXPECT_EQ(::read(read_copy, &b, 1), 0);  // end of file: the write end closed
  ::close(read_copy);
}

}  // namespace
