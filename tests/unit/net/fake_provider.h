/*
 * Listens on a loopback port and gives each accepted connection its own thread, which loops: read
 * one request, store it, take a reply from the shared script, send its steps. Script and
 * recordings sit behind one mutex, so replies go out in the order requests are recorded, whichever
 * connection they come on; a reply has to be scripted before its request arrives. Tests build
 * replies with the ScriptedReply factories, pass them to script() and point a client at url().
 * Destruction cuts the connections still open and joins the threads.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 standing in for a model provider
// (or a forward proxy): it records every request it receives and answers each
// with the next scripted reply, byte for byte and with the scripted pauses.
// Plain blocking sockets on threads of its own, so tests can drive the client
// under test without sharing its run time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 1-based order of the connection it came on

  // Header names compare without case, and a repeated header yields one entry per occurrence in
  // the order received; an absent one yields an empty vector.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(name)) out.push_back(v);
    }
    return out;
  }
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

struct ReplyStep {
  std::chrono::milliseconds delay{0};  // before these bytes
  std::string bytes;
};

struct ScriptedReply {
  std::vector<ReplyStep> steps;
  bool hang = false;         // never answer; keep the connection open
  bool close_after = false;  // close the connection after the reply

  // A complete reply with a Content-Length.
  static ScriptedReply of(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ScriptedReply r;
    r.steps.push_back({std::chrono::milliseconds(0), head + body});
    return r;
  }
  static ScriptedReply never() {
    ScriptedReply r;
    r.hang = true;
    return r;
  }
  // Headers now, then each chunk after its delay (chunked transfer coding).
  static ScriptedReply chunked(int status, std::vector<ReplyStep> chunks,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    ScriptedReply r;
    r.steps.push_back({std::chrono::milliseconds(0), head});
    for (auto& c : chunks) {
      char size[32];
      // The size line is hexadecimal: 26 bytes give 1a. An empty chunk would come out as 0 and a
      // blank line, which ends the body early, so chunks need at least one byte.
      std::snprintf(size, sizeof size, "%zx\r\n", c.bytes.size());
      r.steps.push_back({c.delay, std::string(size) + c.bytes + "\r\n"});
    }
    r.steps.push_back({std::chrono::milliseconds(0), "0\r\n\r\n"});
    return r;
  }
};

class FakeProvider {
 public:
  FakeProvider() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so tests
    // running side by side do not collide.
    a.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the port is known and the members declared after acceptor_ exist, since
    // accept_loop uses them at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeProvider() {
    // Set before the shutdown that wakes the blocked accept, so accept_loop sees it and returns
    // rather than retrying.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // After this join no connection can be added, so the lists used below are complete.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // Moved out so the joins run without mu_: serve() takes that mutex to remove its descriptor
      // and would otherwise deadlock with the destructor.
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/v1/test") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Replies are used in order, one per request; past the script every request
  // gets a 200 with the body "ok".
  void script(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t connections() const { return connections_.load(); }
  std::size_t closed_connections() const { return closed_.load(); }

  // Waits until `n` requests arrived or the time passes.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Counts requests since construction, not since this call. A request counts once it is read in
    // full, before its reply is sent.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  bool wait_closed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (closed_.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::size_t index = ++connections_;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  // Reads until the buffer holds `n` bytes; false at end of stream.
  bool fill(int fd, std::string& buf, std::size_t n) {
    char tmp[16384];
    while (buf.size() < n) {
      ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(k));
    }
    return true;
  }

  std::optional<RecordedRequest> read_request(int fd, std::string& buf) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Asks for one byte more than is buffered, that is, whatever the next recv brings, then
      // searches again; a client that closes before the blank line ends the connection.
      if (!fill(fd, buf, buf.size() + 1)) return std::nullopt;
    }
    RecordedRequest r;
    std::string_view head(buf.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' ');
    std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = std::string(first.substr(0, sp1));
    r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(name, std::string(value));
      // The body length comes from this header alone; without it the body is taken as empty.
      if (RecordedRequest::lower(name) == "content-length") length = std::stoul(std::string(value));
      pos = e + 2;
    }
    // Drops the head and its four-byte terminator, leaving any body bytes that arrived with it.
    // This invalidates head and the views taken from it, hence the string copies in r.
    buf.erase(0, end + 4);
    if (!fill(fd, buf, length)) return std::nullopt;
    r.body = buf.substr(0, length);
    buf.erase(0, length);
    return r;
  }

  // Sleeps in 2 ms slices so a long scripted delay does not hold up the destructor; false means
  // the server is stopping.
  bool sleep_unless_stopped(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !stop_;
  }

  void serve(int fd, std::size_t index) {
    std::string buf;
    while (!stop_) {
      auto req = read_request(fd, buf);
      if (!req) break;
      req->connection = index;
      ScriptedReply reply = ScriptedReply::of(200, "ok");
      {
        // Recording and taking a reply under one lock keeps the two orders the same when several
        // connections race.
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(*req));
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      cv_.notify_all();
      if (reply.hang) {
        // Until the client goes away (or the server stops).
        char tmp[256];
        // Input is discarded; recv returns 0 or less once the client closes or the destructor
        // shuts the socket down.
        while (!stop_ && ::recv(fd, tmp, sizeof tmp, 0) > 0) {
        }
        break;
      }
      bool ok = true;
      for (const auto& step : reply.steps) {
        if (!sleep_unless_stopped(step.delay)) {
          ok = false;
          break;
        }
        // MSG_NOSIGNAL turns a write to a departed client into an error; SIGPIPE would by default
        // end the test process.
        if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) {
          ok = false;
          break;
        }
      }
      if (!ok || reply.close_after) break;
    }
    {
      // Removed before the close: afterwards the kernel may reuse the number, and the destructor
      // would shut down an unrelated descriptor.
      std::lock_guard lock(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
    // Raised after the close, so once wait_closed() returns true those descriptors are already
    // closed.
    ++closed_;
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread acceptor_;
  // Guards threads_, open_fds_, replies_ and requests_; the atomics above are read without it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::deque<ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testing_support
