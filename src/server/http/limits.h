#pragma once
// What one client may make the server hold or wait for: how long an idle
// HTTP/2 connection stays open, how long and how slowly a request body may
// arrive, and how many request-body bytes handlers hold at once, per
// connection and per process.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/bell.h"
#include "server/http/answer_line.h"
#include "server/http/request.h"
#include "server/http/write_progress.h"

namespace server::http {

// The floor rate of a write to a client, well below a weak mobile link's
// 16 KB/s, and the span it is judged over (a write is cut once it is the
// floor's bytes over it behind), long enough that an honest reader's bursts
// and pauses average out. The stall bound is that span too. A write may be
// ahead of the floor by its bytes over the lead, which holds the largest
// step a client's kernel reopens its receive window by at the floor.
inline constexpr std::uint64_t kWriteMinRate = 1024;
inline constexpr std::chrono::seconds kWriteRateWindow = std::chrono::seconds(150);
inline constexpr std::chrono::seconds kWriteLead = std::chrono::seconds(2400);
static_assert(kWriteMinRate * kWriteLead.count() >= kReceiveWindowStep * 11 / 10,
              "a receive window's step at the floor fits in the lead, with a margin");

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
  // A write to a client is cut when no byte of it has gone for this long
  // and it is behind the `write_min_rate` floor, or when it falls
  // `write_rate_window` of that floor behind it over its waiting; it may be
  // `write_lead` of the floor ahead of it (so one that stopped ahead of it
  // is cut once that lead is spent): on HTTP/1.1 the writes of a response,
  // on HTTP/2 the connection's socket and each stream's answer (flow
  // control holds a stream's bytes while the client's window stays closed,
  // which the socket would never show; the streams being written at once
  // share the floor). Shortened, these keep their proportions to the steps
  // a client's kernel reopens its window in (`kReceiveWindowStep`).
  Duration write_time = kWriteRateWindow;
  std::uint64_t write_min_rate = kWriteMinRate;
  Duration write_rate_window = kWriteRateWindow;
  Duration write_lead = kWriteLead;
  // After an answer sent before its request body ended, at most this much
  // more of the body is read and dropped (so that a client that sends the
  // whole body before it reads reaches the answer); then the request is cut.
  std::uint64_t early_answer_discard = std::uint64_t{128} << 20;
  // Open client connections past which the longest idle one is closed for
  // each one accepted; 0 takes `connection_high_water` of the process's
  // descriptor limit.
  std::size_t connection_high_water = 0;

  WritePace write_pace() const { return WritePace{write_time, write_min_rate, write_rate_window, write_lead}; }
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
  // Rung each time `released` passes another multiple of
  // `kReleaseStepBytes`: the copies of large bodies and answers are being
  // let go, and the process's memory reclaim gives their pages back at
  // once rather than when the server goes idle.
  runtime::Bell release_due;
  // The whole answers being gathered, in the order they began.
  AnswerLine answers;

  // Counts `bytes` of body, or of copies made from bodies, given back.
  void give_back(std::uint64_t bytes);
};

// The most glibc keeps of a freed block in the heap of the thread that made
// it (its mapping threshold's ceiling): `BodyBytes::release_due` rings each
// time this much more was given back.
inline constexpr std::uint64_t kReleaseStepBytes = std::uint64_t{32} << 20;

// The memory account of one request: what the gateway derives from its body
// and makes for it (parse trees, the bytes sent upstream, a whole answer
// waiting for its reader) counts against the process's bound on request
// bodies from its body's arrival until its answer is done. The body's reader
// opens it; whoever keeps such copies past the handler (a stream's task, an
// answer being written) holds it too, and everything still charged is given
// back once, when the last holder lets go.
//
// A request may reserve what its work will need before the work begins: its
// charges are drawn from the reservation first, so that one let in does not
// fail part-way for want of room another request took meanwhile.
class RequestAccount {
 public:
  // `process` counts every request's charges against `process_limit`.
  RequestAccount(std::uint64_t process_limit, std::shared_ptr<BodyBytes> process);
  ~RequestAccount();
  RequestAccount(const RequestAccount&) = delete;
  RequestAccount& operator=(const RequestAccount&) = delete;

  // Adds `bytes` to the copies held; false when the process's count cannot
  // take what passes the reservation, nothing charged.
  bool charge(std::uint64_t bytes);
  // Gives back `bytes` charged before (at most what is charged).
  void refund(std::uint64_t bytes);
  // The copies held are at least `bytes` from now on, counted at once;
  // false when the process's count cannot take that, nothing changed.
  bool reserve(std::uint64_t bytes);
  // The work is done: only what is held counts.
  void end_reservation();
  // A whole answer of `bytes` waits for its reader: counted beside the
  // copies until the account closes, past the bound if need be (it exists
  // already; what comes next is refused meanwhile). The reservation ends.
  void hold_answer(std::uint64_t bytes);
  // The request gathers a whole answer that may need `more` bytes beyond
  // what it holds: until it leaves, its charges take their turn in the
  // process's answer line (a charge refused meanwhile waits its turn).
  void join_answer_line(std::uint64_t more);
  void leave_answer_line();
  // Whether `bytes` more would fit with nothing else held in the process,
  // `passing` of what the account holds given back meanwhile (copies on
  // their way out, such as frames being written).
  bool could_take_alone(std::uint64_t bytes, std::uint64_t passing = 0) const;

  // What the account counts against the process now.
  std::uint64_t counted() const;
  std::uint64_t held() const { return held_; }

 private:
  // Moves the process's count to what the account counts now, from `before`.
  void recount(std::uint64_t before);

  std::uint64_t limit_;
  std::shared_ptr<BodyBytes> process_;
  std::uint64_t held_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t answer_ = 0;
  std::optional<AnswerLine::Ticket> ticket_;
};

// The bounds of one request body as its reader applies them: charges what
// the handler is about to hold against the connection's and the process's
// counts (given back when the bounds are destroyed or released), tells how
// long the next read may wait, and opens the request's memory account.
class BodyBounds {
 public:
  using Clock = std::chrono::steady_clock;
  // `connection_held` outlives the bounds.
  BodyBounds(const ServerLimits& limits, std::uint64_t& connection_held, std::shared_ptr<BodyBytes> process,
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
  // The request's memory account, charged against the process's count only
  // (the connection's bounds the bodies it carries as they arrive).
  const std::shared_ptr<RequestAccount>& account() const { return account_; }
  // The latest instant the next read may wait until, having received
  // `received` bytes: the deadline, or sooner for a body below the minimum
  // rate. The rate's clock starts at the first call.
  Clock::time_point read_until(std::uint64_t received);
  // The handler is done with the body: its bytes no longer count, nor does
  // the account's reservation. What the account holds stays with it.
  void release();

 private:
  const ServerLimits& limits_;
  std::uint64_t& connection_held_;
  std::shared_ptr<BodyBytes> process_;
  std::shared_ptr<RequestAccount> account_;
  Clock::time_point deadline_;
  std::optional<Clock::time_point> rate_start_;
  std::uint64_t charged_ = 0;
};

// The framing bytes one connection holds while a head, a chunk line or a
// trailer section is still arriving: counted beside the request bodies its
// handlers hold on the connection, past its bound if need be (they are held
// already, and bounded by the framing limits), so that a body still to come
// on it sees the memory they take. Not in the process's count: clients that
// hold unfinished heads must not leave other clients' bodies without room,
// nor keep the idle server from handing memory back.
class FramingBytes {
 public:
  // `connection_held` outlives the count.
  explicit FramingBytes(std::uint64_t& connection_held) : connection_held_(connection_held) {}
  ~FramingBytes() { hold(0); }
  FramingBytes(const FramingBytes&) = delete;
  FramingBytes& operator=(const FramingBytes&) = delete;

  // The connection holds `bytes` of framing now.
  void hold(std::uint64_t bytes) {
    connection_held_ = connection_held_ - held_ + bytes;
    held_ = bytes;
  }

 private:
  std::uint64_t& connection_held_;
  std::uint64_t held_ = 0;
};

}  // namespace server::http
