#include "gateway/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace gateway {

namespace {

constexpr std::size_t kSlots = 64;
// Write ends of the registered pipes plus one, 0 when free; read by the
// handler.
std::array<std::atomic<int>, kSlots> g_write_fds{};

std::mutex g_install_mutex;
std::size_t g_listeners = 0;
struct sigaction g_previous_int;
struct sigaction g_previous_term;

// Handlers running now, on any thread. Lock-free, as a handler needs.
std::atomic<int> g_handlers_running{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
  int saved = errno;
  SignalHandlerScope running;
  for (auto& slot : g_write_fds) {
    int fd = slot.load(std::memory_order_acquire) - 1;
    if (fd >= 0) {
      char b = 1;
      ssize_t n = ::write(fd, &b, 1);
      (void)n;
    }
  }
  errno = saved;
}

std::string reason(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

SignalHandlerScope::SignalHandlerScope() { g_handlers_running.fetch_add(1); }
SignalHandlerScope::~SignalHandlerScope() { g_handlers_running.fetch_sub(1); }

common::Expected<std::unique_ptr<SignalListener>, std::string> SignalListener::install() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return common::unexpected(reason("cannot create the signal pipe", errno));
  }
  int slot = -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_write_fds[i].load() == 0) {
      slot = static_cast<int>(i);
      break;
    }
  }
  if (slot < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return common::unexpected(std::string("too many servers running in this process"));
  }
  if (g_listeners == 0) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &g_previous_int) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return common::unexpected(reason("cannot install the SIGINT handler", err));
    }
    if (::sigaction(SIGTERM, &action, &g_previous_term) != 0) {
      int err = errno;
      ::sigaction(SIGINT, &g_previous_int, nullptr);
      ::close(fds[0]);
      ::close(fds[1]);
      return common::unexpected(reason("cannot install the SIGTERM handler", err));
    }
  }
  ++g_listeners;
  g_write_fds[static_cast<std::size_t>(slot)].store(fds[1] + 1, std::memory_order_release);
  return std::unique_ptr<SignalListener>(new SignalListener(slot, fds[0]));
}

SignalListener::~SignalListener() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  int write_fd = g_write_fds[static_cast<std::size_t>(slot_)].exchange(0) - 1;
  if (--g_listeners == 0) {
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
  }
  // A handler running on another thread may have read the old descriptor
  // before it was taken out: the descriptor stays open until no handler
  // runs, so that its number is never reused under the handler's write.
  while (g_handlers_running.load() != 0) std::this_thread::yield();
  ::close(write_fd);
  ::close(read_fd_);
}

}  // namespace gateway
