#pragma once
// The one outbound HTTP client of the gateway, shared by every request. It
// pairs a curl multi engine per run-time loop with the public-endpoint guard
// switch; a request goes through the engine of the loop it runs on, so its
// transfer stays on its connection's thread. Requests are POSTs built by `post`, sent with `send`, which
// waits for the response head; the body is then pulled by the caller, and the
// transfer waits (with a bounded buffer) while the caller does not pull.
// Dropping a pending request or a response frees its transfer at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "upstream/network/transport_error.h"
#include "upstream/network/url_guard.h"

namespace upstream::network {

class Engine;
struct Exchange;

using Header = std::pair<std::string, std::string>;

struct ClientSettings {
  // Bounds the connect phase of every new connection (name resolution, TCP
  // and TLS); raised to at least 1 ms.
  double connect_timeout_seconds = 5.0;
  bool public_upstreams_only = false;
  // Where blocking name lookups run; a small pool of the client's own when
  // absent.
  std::optional<boost::asio::any_io_executor> blocking;
};

// Owns one exchange with the engine; its end frees the transfer.
class ExchangeLease {
 public:
  ExchangeLease() = default;
  ExchangeLease(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> exchange);
  ExchangeLease(ExchangeLease&&) noexcept = default;
  ExchangeLease& operator=(ExchangeLease&& other) noexcept;
  ~ExchangeLease();

  Exchange* get() const { return exchange_.get(); }
  Engine* engine() const { return engine_.get(); }
  const std::shared_ptr<Exchange>& shared() const { return exchange_; }
  void reset();

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Exchange> exchange_;
};

// One piece of a response body as `try_take` finds it.
enum class BodyState : std::uint8_t { data, pending, ended, failed };

class Response {
 public:
  Response(ExchangeLease lease, std::uint16_t status, std::vector<Header> headers);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  std::uint16_t status() const { return status_; }
  // In the order received; names as the provider wrote them.
  const std::vector<Header>& headers() const { return headers_; }
  // The first value of a header, the name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Takes whatever body bytes are held, without waiting. With `data`, `out`
  // holds the bytes; with `failed`, `error` holds the cause.
  BodyState try_take(std::string& out, TransportError& error);
  // Completes once `try_take` may have something to report (at once when it
  // already has); false when the wait was cancelled. Cancelling the wait
  // loses no bytes, so it can be raced against timers.
  boost::asio::awaitable<bool> wait_body();
  // The next piece of the body; none at its end. Not for racing against a
  // timer: a cancelled call may have taken bytes that are then lost.
  boost::asio::awaitable<common::Expected<std::optional<std::string>, TransportError>> read_chunk();

  // Frees the transfer now (as dropping the response does).
  void close() { lease_.reset(); }

 private:
  ExchangeLease lease_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
};

// A request being built: headers are appended in the order given, never
// merged. A header name or value that HTTP does not allow (a line break in a
// value, a separator in a name) is kept as an error, and the request fails
// when sent.
class PendingRequest {
 public:
  PendingRequest& header(std::string_view name, std::string_view value);
  // Whether a header of that name was added (ASCII case ignored).
  bool has_header(std::string_view name) const;
  PendingRequest& body(std::string bytes);
  // Marks the request as failed before sending (for a body that could not be
  // built); the first such error is kept.
  PendingRequest& fail(std::string cause);

  // Sends the request and waits for the response head. No time limit of its
  // own beyond the connect timeout: callers race it against theirs, and
  // cancelling it frees the transfer.
  // The request moves into the operation, so the builder need not outlive it.
  boost::asio::awaitable<common::Expected<Response, TransportError>> send() &&;

 private:
  friend class UpstreamClient;
  static boost::asio::awaitable<common::Expected<Response, TransportError>> run(
      PendingRequest self);
  std::shared_ptr<Engine> engine_;
  std::string url_;
  std::optional<ParsedUrl> checked_;  // with the guard on
  std::string method_;                 // empty: POST
  std::vector<Header> headers_;
  std::string body_;
  std::optional<std::string> error_;
};

class UpstreamClient {
 public:
  // Builds the client with one engine per executor given (one per loop of
  // the run time; the first serves callers off the loops). Proxy settings
  // are read from the environment now (unless the guard is on). At most 64
  // idle connections are kept in all.
  static common::Expected<UpstreamClient, std::string> build(
      std::vector<boost::asio::any_io_executor> loops, ClientSettings settings);
  static common::Expected<UpstreamClient, std::string> build(boost::asio::any_io_executor io,
                                                             ClientSettings settings);

  // Starts a POST to the URL. With the guard on the URL is checked first and
  // a refused URL gives the guard's refusal; with it off the text goes to the
  // client unchecked.
  common::Expected<PendingRequest, errors::Failure> post(std::string_view url) const;
  // The same for a PATCH (the context cache extends a resource's expiry).
  common::Expected<PendingRequest, errors::Failure> patch(std::string_view url) const;

  bool public_upstreams_only() const { return public_upstreams_only_; }
  // Connections opened so far (shared by all copies of the client).
  std::size_t connections_opened() const;

 private:
  // The engine of the calling thread's loop, else the first.
  const std::shared_ptr<Engine>& engine_here() const;
  std::vector<std::shared_ptr<Engine>> engines_;
  bool public_upstreams_only_ = false;
};

}  // namespace upstream::network
