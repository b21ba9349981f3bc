#pragma once
// Internal to the HTTP layer: the connections of one listener, and the two
// protocol sessions that serve an accepted socket. Heavy (Asio, Beast);
// included only by the HTTP layer's own sources.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/event.h"
#include "server/http/limits.h"
#include "server/http/router.h"

namespace server::http {

// One served connection, as the listener sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Asks the connection to finish: HTTP/1.1 closes after the response in
  // progress (at once when idle), HTTP/2 takes no new streams. Any thread.
  virtual void stop() = 0;
  // Closes the connection if it is still idle (waiting for a request, none
  // in progress); one that has begun serving meanwhile goes on. Any thread.
  virtual void shed() = 0;
};

// The live connections of one listener, and which of them wait for their
// client, longest idle first: past the high-water mark of open connections
// those are closed to make room, so that idle clients never take the last
// descriptors from a new one.
class ConnectionSet {
  struct Entry;

 public:
  // A connection's place in the set, left when destroyed. Used on the
  // connection's own loop.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // The connection waits for its client's next request, or serves one.
    void idle();
    void busy();
    // The connection, idle, was asked to close but could not yet (its
    // client still takes what its socket holds): it goes to the back of the
    // idle ones, no longer counted as closing.
    void requeue();

   private:
    friend class ConnectionSet;
    Registration(ConnectionSet* set, Entry* entry) : set_(set), entry_(entry) {}
    void leave();
    ConnectionSet* set_ = nullptr;
    Entry* entry_ = nullptr;
    bool idle_ = true;
  };

  ConnectionSet();
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  // Registers a connection, idle until it says otherwise; stops it at once
  // when the set is stopping.
  Registration add(const std::shared_ptr<Connection>& connection);
  // Stops every live connection and every one added later.
  void stop_all();
  // Completes once the set is stopping and no connection is left.
  boost::asio::awaitable<void> wait_empty();
  std::size_t size() const;
  // The open connections past which each one that starts closes the one idle
  // longest (none until set).
  void set_high_water(std::size_t high_water) { high_water_.store(high_water, std::memory_order_relaxed); }
  // With more than `high_water` connections open (not counting those
  // already asked to close), asks the ones idle longest to close until the
  // count is down to it, a few at most. False when none was asked.
  bool shed_past(std::size_t high_water);

 private:
  void set_idle(Entry* entry, bool idle);
  void remove(Entry* entry);

  mutable std::mutex mutex_;
  std::list<Entry> live_;
  // Idle connections, the longest idle first.
  std::list<Entry*> idle_;
  // Connections asked to close that have not yet.
  std::size_t asked_ = 0;
  std::atomic<std::size_t> high_water_{SIZE_MAX};
  bool stopping_ = false;
  std::shared_ptr<runtime::Event> empty_;
};

// What every connection of a listener shares.
struct ServerContext {
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  ConnectionSet connections;
  // Request-body bytes the handlers of every connection hold.
  std::shared_ptr<BodyBytes> body_bytes;
};

struct PeerInfo {
  std::string address;
  bool is_local = false;  // loopback or private
};

PeerInfo peer_info(const boost::asio::ip::tcp::socket& socket);
// Loopback (127/8, ::1) or private (10/8, 172.16/12, 192.168/16, fc00::/7),
// IPv4-mapped IPv6 addresses judged by their IPv4 form.
bool is_local_address(const boost::asio::ip::address& address);

// Reads the first bytes, then serves the connection as HTTP/2 (the client
// opened with the HTTP/2 preface) or as HTTP/1.1.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerContext> context);

boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<ServerContext> context, PeerInfo peer);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<ServerContext> context, PeerInfo peer);

// Runs a handler, turning an escaped exception into the 500 internal_error
// with its line, so that a fault in one request never takes the
// connection's other requests down.
boost::asio::awaitable<Response> run_handler(const Router& router, Request& request,
                                             const Router::Resolved& resolved);

// The path pattern of the route `resolved` names, as "/v1/models/{model_id}";
// "*" for none.
std::string route_pattern(const Router::Resolved& resolved);

// Writes the line for `failure`, which the handler `resolved` names let
// escape; nothing when the caller (`its`) was cancelled: a client that left
// or a server stopping unwinds its handler, which is no fault.
void report_handler_failure(const Router::Resolved& resolved, std::exception_ptr failure,
                            const boost::asio::cancellation_state& its);

}  // namespace server::http
