#pragma once
// The listening socket and its accept loop: every accepted connection gets
// TCP_NODELAY and its own task, HTTP/1.1 or HTTP/2 by its first bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "server/http/limits.h"
#include "server/http/router.h"

namespace server::http {

class Listener {
 public:
  // Resolves `host`:`port` (on a blocking thread for waits) and binds the first address
  // that accepts, with address reuse and a backlog of 128. The error is the
  // text after "failed to bind host:port: ".
  static boost::asio::awaitable<common::Expected<std::unique_ptr<Listener>, std::string>> bind(
      std::string host, std::uint16_t port);
  ~Listener();

  std::uint16_t local_port() const;

  // Serves connections until `stop` completes, then stops accepting, asks
  // every connection to finish and waits until all have closed. The request
  // bodies the connections hold are counted in `body_bytes`.
  boost::asio::awaitable<void> serve(std::shared_ptr<const Router> router,
                                     std::function<boost::asio::awaitable<void>()> stop,
                                     ServerLimits limits, std::shared_ptr<BodyBytes> body_bytes);

  void close();

  // Completes once the connections of a `serve` that was asked to stop have
  // all closed; awaited after `serve` itself stopped waiting for them, while
  // the answers of late accounts still go out.
  boost::asio::awaitable<void> closed();

  struct Impl;  // the acceptor, shared with the accept loop

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace server::http
