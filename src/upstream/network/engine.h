#pragma once
// The curl multi interface driven by Asio: curl's socket and timer callbacks
// become waits on the io_context, and every curl call runs serialised: on
// the thread of a run-time loop directly, or on a strand when the context is
// run by several threads. One engine per loop; the engines of a client share
// their DNS and TLS session caches. Internal to the client.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "common/expected.h"
#include "upstream/network/exchange.h"
#include "upstream/network/resolver.h"

namespace runtime {
class Loop;
}

namespace upstream::network {

struct EngineSettings {
  std::chrono::milliseconds connect_timeout{5000};
  bool public_only = false;
  // Proxy settings taken from the environment when the client was built.
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;
  boost::asio::any_io_executor blocking;
  // Idle connections this engine keeps (the client's bound split among its
  // engines).
  long max_idle = 64;
};

// The caches the engines of one client share (DNS answers, TLS sessions).
class SharedCaches;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static common::Expected<std::shared_ptr<Engine>, std::string> create(
      boost::asio::any_io_executor io, EngineSettings settings,
      std::shared_ptr<SharedCaches> caches = nullptr);
  static std::shared_ptr<SharedCaches> make_shared_caches();
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineSettings& settings() const { return settings_; }
  const boost::asio::any_io_executor& executor() const { return io_; }
  const PublicResolver& resolver() const { return resolver_; }

  // Each posts to the engine's executor and returns at once.
  void start(std::shared_ptr<Exchange> x);
  void abandon(std::shared_ptr<Exchange> x);
  void resume(std::shared_ptr<Exchange> x);

  // For tests: connections the engine opened so far.
  std::size_t sockets_opened() const { return sockets_opened_.load(); }

 private:
  struct Watch;

  Engine(boost::asio::any_io_executor io, EngineSettings settings,
         std::shared_ptr<SharedCaches> caches);

  void do_start(const std::shared_ptr<Exchange>& x);
  void do_abandon(const std::shared_ptr<Exchange>& x);
  // Takes the transfer out of the engine; a handle fit for another transfer
  // is kept for it.
  void release(Exchange& x, bool reusable);
  // An idle easy handle, or a new one with the options every transfer shares.
  CURL* take_easy();
  void park_easy(CURL* e);
  void fail(Exchange& x, TransportError e);
  void collect_done();
  void action(curl_socket_t s, int mask);
  void arm(const std::shared_ptr<Watch>& w);
  void on_ready(const std::shared_ptr<Watch>& w, int mask, const boost::system::error_code& ec);
  void arm_timer(std::chrono::steady_clock::time_point when);
  // Drops the watch of socket `s`, if any, before the socket is closed.
  void forget(curl_socket_t s);
  // Makes the call curl asked for with a timeout of zero, if still owed.
  void run_due();

  // curl callbacks
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close_socket(void* clientp, curl_socket_t s);
  static int on_sockopt(void* clientp, curl_socket_t fd, curlsocktype purpose);
  static CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* userp);
  static int on_prereq(void* clientp, char* conn_primary_ip, char* conn_local_ip,
                       int conn_primary_port, int conn_local_port);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp);

  boost::asio::any_io_executor io_;
  boost::asio::any_io_executor serial_;
  // The run-time loop that runs the engine; null on any other context.
  runtime::Loop* loop_;
  EngineSettings settings_;
  std::shared_ptr<SharedCaches> caches_;
  PublicResolver resolver_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  // The time curl last asked to be called at, and when the timer fires.
  std::optional<std::chrono::steady_clock::time_point> wanted_;
  std::optional<std::chrono::steady_clock::time_point> armed_;
  // curl asked to be called at once, and a post to do so is queued.
  bool due_ = false;
  bool due_posted_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> transfers_;
  // Easy handles of finished transfers, kept for the next ones (making one
  // and setting its fixed options costs more than the transfer's own).
  static constexpr std::size_t kIdleEasyHandles = 32;
  std::vector<CURL*> idle_easy_;
  std::atomic<std::size_t> sockets_opened_{0};
};

}  // namespace upstream::network
