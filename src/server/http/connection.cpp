#include "server/http/connection.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diag/diag.h"
#include "errors/public_error.h"
#include "jsonio/compact_json.h"

namespace server::http {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A client that opens a connection and sends nothing is dropped after this.
constexpr auto kFirstBytesTimeout = std::chrono::seconds(30);

// A connection whose first bytes are still to come: stopping or shedding it
// closes it, as it has asked for nothing.
class FirstBytes final : public Connection, public std::enable_shared_from_this<FirstBytes> {
 public:
  explicit FirstBytes(boost::asio::ip::tcp::socket& socket) : socket_(&socket), executor_(socket.get_executor()) {}
  void stop() override { shed(); }
  // Called from any thread: the socket is touched only on its own loop,
  // where it may have been handed over (or be gone) by the time this runs.
  void shed() override {
    boost::asio::post(executor_, [self = shared_from_this()] {
      if (self->socket_ == nullptr) return;
          // Closed, not cancelled: the first read may not have begun yet.
      boost::system::error_code ignored;
      self->socket_->close(ignored);
      self->closed_ = true;
    });
  }
  // The socket moves on to its protocol (or is closed): on its loop.
  void hand_over() { socket_ = nullptr; }
  bool closed() const { return closed_; }

 private:
  boost::asio::ip::tcp::socket* socket_;
  const boost::asio::any_io_executor executor_;
  bool closed_ = false;
};

}  // namespace

struct ConnectionSet::Entry {
  std::weak_ptr<Connection> connection;
  std::list<Entry>::iterator self;
  // Its place among the idle ones, when idle.
  std::optional<std::list<Entry*>::iterator> idle_at;
  // Asked to close for room, and not yet gone (nor serving since).
  bool asked = false;
};

ConnectionSet::ConnectionSet() : empty_(std::make_shared<runtime::Event>()) {}
ConnectionSet::~ConnectionSet() = default;

ConnectionSet::Registration ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
  bool stop_now = false;
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.emplace_back();
    entry = &live_.back();
    entry->connection = connection;
    entry->self = std::prev(live_.end());
    entry->idle_at = idle_.insert(idle_.end(), entry);
    stop_now = stopping_;
  }
  if (stop_now) connection->stop();
  // Counted as they start (not as they are accepted: connections start on
  // their own loops, a few at once), one more makes room if it is one too many.
  shed_past(high_water_.load(std::memory_order_relaxed));
  return Registration(this, entry);
}

void ConnectionSet::set_idle(Entry* entry, bool idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::exchange(entry->asked, false)) --asked_;
  if (entry->idle_at) {
    idle_.erase(*entry->idle_at);
    entry->idle_at.reset();
  }
  if (idle) entry->idle_at = idle_.insert(idle_.end(), entry);
}

void ConnectionSet::remove(Entry* entry) {
  bool now_empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry->asked) --asked_;
    if (entry->idle_at) idle_.erase(*entry->idle_at);
    live_.erase(entry->self);
    now_empty = stopping_ && live_.empty();
  }
  if (now_empty) empty_->set();
}

bool ConnectionSet::shed_past(std::size_t high_water) {
  // Those already asked to close are on their way out: they make no room
  // twice. A few at a time, so that one accept never walks a long list.
  constexpr std::size_t kMostAtOnce = 4;
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (targets.size() < kMostAtOnce && live_.size() - asked_ > high_water && !idle_.empty()) {
      Entry* longest = idle_.front();
      idle_.pop_front();
      longest->idle_at.reset();
      if (auto connection = longest->connection.lock()) {
        longest->asked = true;
        ++asked_;
        targets.push_back(std::move(connection));
      }
    }
  }
  for (auto& target : targets) target->shed();
  return !targets.empty();
}

ConnectionSet::Registration::Registration(Registration&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), entry_(std::exchange(other.entry_, nullptr)), idle_(other.idle_) {}

ConnectionSet::Registration& ConnectionSet::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    leave();
    set_ = std::exchange(other.set_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    idle_ = other.idle_;
  }
  return *this;
}

ConnectionSet::Registration::~Registration() { leave(); }

void ConnectionSet::Registration::leave() {
  if (set_ != nullptr) set_->remove(entry_);
  set_ = nullptr;
  entry_ = nullptr;
}

void ConnectionSet::Registration::idle() {
  if (set_ == nullptr || idle_) return;
  idle_ = true;
  set_->set_idle(entry_, true);
}

void ConnectionSet::Registration::requeue() {
  if (set_ == nullptr || !idle_) return;
  set_->set_idle(entry_, true);
}

void ConnectionSet::Registration::busy() {
  if (set_ == nullptr || !idle_) return;
  idle_ = false;
  set_->set_idle(entry_, false);
}

void ConnectionSet::stop_all() {
  std::vector<std::shared_ptr<Connection>> targets;
  bool now_empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& e : live_) {
      if (auto c = e.connection.lock()) targets.push_back(std::move(c));
    }
    now_empty = live_.empty();
  }
  if (now_empty) empty_->set();
  for (auto& c : targets) c->stop();
}

boost::asio::awaitable<void> ConnectionSet::wait_empty() {
  auto e = empty_;
  co_await e->wait();
}

std::size_t ConnectionSet::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

bool is_local_address(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return is_local_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    }
    if (v6.is_loopback()) return true;
    return (v6.to_bytes()[0] & 0xfe) == 0xfc;  // fc00::/7
  }
  auto b = address.to_v4().to_bytes();
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

PeerInfo peer_info(const boost::asio::ip::tcp::socket& socket) {
  PeerInfo info;
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return info;
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  info.address = address.to_string();
  info.is_local = is_local_address(address);
  return info;
}

void report_handler_failure(const Router::Resolved& resolved, std::exception_ptr failure,
                            const boost::asio::cancellation_state& its) {
  if (its.cancelled() != boost::asio::cancellation_type::none) return;
  std::string error = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
  }
  const bool routed = resolved.kind == Router::Resolved::Kind::route && resolved.route != nullptr;
  diag::handler_failed(routed ? std::string_view(resolved.route->method) : "*", route_pattern(resolved), error);
}

std::string route_pattern(const Router::Resolved& resolved) {
  if (resolved.kind != Router::Resolved::Kind::route || resolved.route == nullptr) return "*";
  std::string pattern;
  for (const std::string& segment : resolved.route->segments) pattern += "/" + segment;
  return pattern.empty() ? "/" : pattern;
}

boost::asio::awaitable<Response> run_handler(const Router& router, Request& request,
                                             const Router::Resolved& resolved) {
  std::exception_ptr failure;
  try {
    co_return co_await router.dispatch(request, resolved);
  } catch (...) {
    failure = std::current_exception();
  }
  report_handler_failure(resolved, failure, co_await boost::asio::this_coro::cancellation_state);
  Response r;
  r.status = 500;
  r.headers.push_back({"content-type", "application/json"});
  r.body = jsonio::compact_json(errors::PublicError::internal_error().json_body());
  co_return r;
}

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerContext> context) {
  using namespace boost::asio::experimental::awaitable_operators;
  PeerInfo peer = peer_info(socket);
  auto waiting = std::make_shared<FirstBytes>(socket);
  ConnectionSet::Registration registration = context->connections.add(waiting);
  struct HandOver {
    FirstBytes& waiting;
    ~HandOver() { waiting.hand_over(); }
  } hand_over{*waiting};
  std::string initial;
  // Enough bytes to tell the HTTP/2 preface from an HTTP/1.1 request line.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(kFirstBytesTimeout);
  while (initial.size() < kH2Preface.size() &&
         kH2Preface.substr(0, initial.size()) == initial) {
    char buf[64];
    auto result = co_await (
        socket.async_read_some(boost::asio::buffer(buf, kH2Preface.size() - initial.size()),
                               boost::asio::as_tuple(boost::asio::use_awaitable)) ||
        timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (result.index() == 1 || waiting->closed()) co_return;
    auto [ec, n] = std::get<0>(result);
    if (ec || n == 0) co_return;
    initial.append(buf, n);
  }
  // The protocol's connection takes the socket, and its place in the set.
  waiting->hand_over();
  registration = ConnectionSet::Registration();
  if (initial == kH2Preface) {
    co_await serve_http2(std::move(socket), std::move(initial), std::move(context),
                         std::move(peer));
  } else {
    co_await serve_http1(std::move(socket), std::move(initial), std::move(context),
                         std::move(peer));
  }
}

}  // namespace server::http
