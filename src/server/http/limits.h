#pragma once
// What one client may make the server hold or wait for: how long an idle
// HTTP/2 connection stays open, how long and how slowly a request body may
// arrive, and how many request-body bytes handlers hold at once, per
// connection and per process.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/http/request.h"

namespace server::http {

struct ServerLimits {
  using Duration = std::chrono::steady_clock::duration;
  // An HTTP/2 connection without streams that has had no bytes from its
  // client for this long is asked to go away.
  Duration http2_idle = std::chrono::seconds(75);
  // A request body must be whole this long after its head arrived (the
  // request deadline).
  Duration body_time = std::chrono::seconds(120);
  // After a grace from its first read, a body must keep up this many bytes
  // a second on average: a trickle gives up its connection early.
  std::uint64_t body_min_rate = 256;
  Duration body_rate_grace = std::chrono::seconds(10);
  // Request-body bytes that handlers may hold at once. One connection
  // carries two bodies of the gateway's 64 MiB limit; the process eight.
  std::uint64_t body_bytes_per_connection = std::uint64_t{128} << 20;
  std::uint64_t body_bytes_per_process = std::uint64_t{512} << 20;
  // After an answer sent before its request body ended, at most this much
  // more of the body is read and dropped (so that a client that sends the
  // whole body before it reads reaches the answer); then the request is cut.
  std::uint64_t early_answer_discard = std::uint64_t{128} << 20;
  // Open client connections past which the longest idle one is closed for
  // each one accepted; 0 takes `connection_high_water` of the process's
  // descriptor limit.
  std::size_t connection_high_water = 0;
};

// Descriptors kept from client connections, for all else the process opens
// (provider connections, files, the loops' own): an eighth of the limit,
// and at least this many (half of a limit below twice it).
inline constexpr std::uint64_t kDescriptorReserve = 256;

// The high-water mark of open client connections for a descriptor limit
// (RLIMIT_NOFILE's soft limit when none is given): the limit less the
// reserve.
std::size_t connection_high_water(std::uint64_t descriptor_limit);
std::size_t connection_high_water();

// The request-body bytes a process's handlers hold now, and every byte of
// request body given back (by handlers, and received but left unread): a
// count that only grows, so that a watcher that looks now and then learns
// that bodies came and went between two looks.
struct BodyBytes {
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> released{0};
};

// The bounds of one request body as its reader applies them: charges what
// the handler is about to hold against the connection's and the process's
// counts (given back when the bounds are destroyed or released), and tells
// how long the next read may wait.
class BodyBounds {
 public:
  using Clock = std::chrono::steady_clock;
  // `connection_held` and `process` outlive the bounds.
  BodyBounds(const ServerLimits& limits, std::uint64_t& connection_held, BodyBytes& process,
             Clock::time_point head_arrived);
  ~BodyBounds();
  BodyBounds(const BodyBounds&) = delete;
  BodyBounds& operator=(const BodyBounds&) = delete;

  // Covers `total` bytes of body (what was read plus what the next read may
  // add); `busy` when either count would pass its limit, nothing charged.
  std::optional<BodyError> charge(std::uint64_t total);
  // Makes room in `out` for `more` bytes of body, `consumed` having been
  // read, and charges what the body then holds: the string's capacity, or
  // the bytes read when the reader hands them on and keeps a smaller
  // string. Room is never more than `most` (the declared length or the
  // limit, when known) unless the read asks for more: it grows by doubling,
  // and to `most` at once when doubling would reach it. `busy` when the
  // room cannot be charged, `out` untouched. The old buffer, alive only
  // while it is copied, is not charged.
  std::optional<BodyError> make_room(std::string& out, std::uint64_t consumed, std::size_t more,
                                     std::optional<std::uint64_t> most);
  // The handler holds `total` bytes made from the body (the buffers it
  // filled, the values it built from them): the charge becomes that, up or
  // down. `busy` when more would pass a limit, the charge unchanged.
  std::optional<BodyError> hold(std::uint64_t total);
  // The handler holds `total` bytes derived from the body beside it (its
  // parsed values, the copies made of them, the bytes sent upstream): the
  // derived charge becomes that, up or down, against the process's count
  // only (the connection's bounds the bodies it carries as they arrive).
  // `busy` when more would pass the process's limit, the charge unchanged.
  std::optional<BodyError> derive(std::uint64_t total);
  // The latest instant the next read may wait until, having received
  // `received` bytes: the deadline, or sooner for a body below the minimum
  // rate. The rate's clock starts at the first call.
  Clock::time_point read_until(std::uint64_t received);
  // The handler is done with the body: its bytes no longer count.
  void release();

 private:
  // Adds `more` to the process's count unless that would pass its limit.
  bool take_process(std::uint64_t more);
  void give_process(std::uint64_t freed);

  const ServerLimits& limits_;
  std::uint64_t& connection_held_;
  BodyBytes& process_;
  Clock::time_point deadline_;
  std::optional<Clock::time_point> rate_start_;
  std::uint64_t charged_ = 0;
  std::uint64_t derived_ = 0;
};

}  // namespace server::http
