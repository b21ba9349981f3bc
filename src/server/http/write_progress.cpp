#include "server/http/write_progress.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "metrics/metrics.h"
#include "server/http/paced_write.h"

namespace server::http {

std::string_view write_cut_name(WriteCut cut) {
  switch (cut) {
    case WriteCut::none:
      return "none";
    case WriteCut::stalled:
      return "no_progress";
    case WriteCut::too_slow:
      return "below_floor_rate";
    case WriteCut::head_refused:
      return "head_refused";
    case WriteCut::stopped:
      return "stopped";
  }
  return "none";
}

long double WriteProgress::rate() const {
  return static_cast<long double>(pace_.min_rate) / static_cast<long double>(share_);
}

long double WriteProgress::allowance() const {
  return rate() * std::chrono::duration<long double>(pace_.window).count();
}

long double WriteProgress::most_ahead() const {
  // A step of the client's window is at most the window it showed.
  const long double most = rate() * std::chrono::duration<long double>(pace_.lead).count();
  return std::max(allowance(), std::min(most, static_cast<long double>(window_)));
}

namespace {

// The instant `bytes` of a floor of `rate` bytes a second take from `from`.
std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point from, long double bytes,
                                            long double rate) {
  const long double seconds = std::clamp<long double>(bytes / rate, 0, 1e9L);
  return from + std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<long double>(seconds));
}

}  // namespace

void WriteProgress::roll(std::uint64_t bytes, Clock::time_point now) {
  const Clock::time_point from = std::min(look_, now);
  look_ = std::max(look_, now);
  if (pace_.min_rate == 0 || pace_.window <= Clock::duration::zero() || too_slow_) return;
  // What went since the last look against what the floor asked of that
  // time, whenever in it the bytes went: a reader is judged on its
  // average, ahead of the floor by at most its lead.
  const long double asked = rate() * std::chrono::duration<long double>(now - from).count();
  ahead_ = std::min(most_ahead(), ahead_ + static_cast<long double>(bytes) - asked);
  if (ahead_ <= -allowance()) too_slow_ = true;
}

void WriteProgress::begin(Clock::time_point now) {
  if (waiting_) return;
  waiting_ = true;
  last_ = now;
  look_ = now;
}

void WriteProgress::sent(std::uint64_t bytes, Clock::time_point now) {
  delivered_ += bytes;
  if (!waiting_) return;
  roll(bytes, now);
  if (bytes > 0) last_ = std::max(last_, now);
}

void WriteProgress::end(Clock::time_point now) {
  if (!waiting_) return;
  roll(0, now);
  waiting_ = false;
}

void WriteProgress::excuse(Clock::time_point now) {
  if (!waiting_) return;
  too_slow_ = false;
  ahead_ = std::max<long double>(ahead_, 0);
  last_ = now;
  look_ = now;
}

WriteProgress::Clock::time_point WriteProgress::lead_spent() const {
  if (pace_.min_rate == 0 || pace_.window <= Clock::duration::zero()) return last_;
  return after(look_, ahead_, rate());
}

WriteProgress::Clock::time_point WriteProgress::stalled() const {
  return std::max(last_ + pace_.stall, lead_spent());
}

std::optional<WriteProgress::Clock::time_point> WriteProgress::due() const {
  if (!waiting_) return std::nullopt;
  const Clock::time_point stall = stalled();
  if (pace_.min_rate == 0 || pace_.window <= Clock::duration::zero()) return stall;
  if (too_slow_) return std::min(stall, look_);
  // Bytes not seen yet may have gone: only what is seen judges the floor.
  if (sightings_ == Sightings::taken) return stall;
  // With nothing more, the write falls its allowance behind then.
  return std::min(stall, after(look_, ahead_ + allowance(), rate()));
}

std::optional<WriteProgress::Clock::time_point> WriteProgress::next_look() const {
  const std::optional<Clock::time_point> at = due();
  // Sightings come to the writer as bytes are taken: nothing to look for.
  if (!at || sightings_ == Sightings::taken) return at;
  const Clock::duration between = std::max<Clock::duration>(pace_.stall / 8, std::chrono::milliseconds(1));
  return std::min(*at, look_ + between);
}

WriteCut WriteProgress::cut(Clock::time_point now) const {
  const std::optional<Clock::time_point> at = due();
  if (!at || now < *at) return WriteCut::none;
  return now >= stalled() ? WriteCut::stalled : WriteCut::too_slow;
}

namespace {

// The kernel's `tcp_info` as far as the peer's receive window, which the C
// library's declaration stops short of: the fields past it are the
// kernel's interface, fixed where they lie.
struct TcpInfoToWindow {
  tcp_info known;
  std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  std::uint64_t delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
  std::uint32_t delivered, delivered_ce;
  std::uint64_t bytes_sent, bytes_retrans;
  std::uint32_t dsack_dups, reord_seen, rcv_ooopack;
  std::uint32_t snd_wnd;
};
static_assert(offsetof(TcpInfoToWindow, snd_wnd) == 228, "the kernel's tcp_info layout");

// The receive window the client of socket `fd` last showed; 0 when the
// kernel does not tell.
std::uint64_t peer_window(int fd) {
  TcpInfoToWindow info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(TcpInfoToWindow, snd_wnd) + sizeof(info.snd_wnd)) {
    return 0;
  }
  return info.snd_wnd;
}

}  // namespace

void AckedBytes::see(int fd) {
  if (fd >= 0) widest_ = std::max(widest_, peer_window(fd));
}

namespace {

// What socket `fd` holds unacknowledged; none when it cannot tell.
std::optional<std::uint64_t> outstanding(int fd) {
  int unacknowledged = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
  return static_cast<std::uint64_t>(unacknowledged);
}

}  // namespace

std::uint64_t unacknowledged_bytes(int fd) { return outstanding(fd).value_or(0); }

std::uint64_t AckedBytes::taken(int fd) {
  // A socket that cannot tell (closed already) tells nothing of its
  // client: none of what it held counts as taken.
  const std::optional<std::uint64_t> unacknowledged = outstanding(fd);
  if (!unacknowledged) return 0;
  see(fd);
  const std::uint64_t acked = written_ - std::min(*unacknowledged, written_);
  const std::uint64_t more = acked > acked_ ? acked - acked_ : 0;
  acked_ = std::max(acked_, acked);
  // A step of the client's window shows so (a reader quicker than the
  // looks shows more, as a wide window would).
  widest_ = std::max(widest_, more);
  return more;
}

void SocketProgress::wrote(int fd, std::uint64_t bytes, Clock::time_point now) {
  acked_.wrote(bytes);
  look(fd, now);
}

void SocketProgress::adopt(int fd, Clock::time_point now) {
  const std::uint64_t held = unacknowledged_bytes(fd);
  if (held == 0) return;
  offer(fd, now);
  wrote(fd, held, now);
}

void SocketProgress::look(int fd, Clock::time_point now) {
  // The window first: what the look found is banked against it.
  const std::uint64_t more = acked_.taken(fd);
  progress_.window(acked_.widest());
  if (!progress_.waiting()) return;
  if (!acked_.settled()) {
    progress_.sent(more, now);
    return;
  }
  // The client's last acknowledgement came this long ago: the time since
  // was not spent waiting for it (a connection whose producer is slower
  // than its reader is judged on its reader's waits, not its own).
  tcp_info info{};
  socklen_t length = sizeof(info);
  Clock::time_point ended = now;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_last_ack_recv) + sizeof(info.tcpi_last_ack_recv)) {
    ended = std::max(progress_.looked(), now - std::chrono::milliseconds(info.tcpi_last_ack_recv));
  }
  progress_.sent(more, ended);
  progress_.end(ended);
}

void report_cut(const CutAnswer& cut) {
  metrics::METRICS.cut_deliveries.fetch_add(1, std::memory_order_relaxed);
  boost::json::object line;
  line["event"] = "answer_cut";
  if (cut.request_id.empty()) line["request_id"] = nullptr;
  else line["request_id"] = cut.request_id;
  line["method"] = cut.method;
  line["route"] = cut.route;
  line["transport"] = cut.transport;
  line["delivered"] = cut.delivered;
  if (cut.size) line["size"] = *cut.size;
  else line["size"] = nullptr;
  line["reason"] = write_cut_name(cut.why);
  diag::emit(line);
}

}  // namespace server::http
