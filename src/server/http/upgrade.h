#pragma once
// The connection handed to an upgrade route (WebSocket): the stream, the
// request that asked for the upgrade, and bytes already read past it. Only
// the route that accepts upgrades includes this header (it is heavy).

#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "runtime/event.h"
#include "server/http/router.h"

namespace server::http {

class UpgradedStream {
 public:
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::buffer_body> request;
  boost::beast::flat_buffer buffer;
  // Set when the server begins its graceful shutdown.
  std::shared_ptr<runtime::Event> stopping;

  UpgradedStream(boost::beast::tcp_stream s,
                 boost::beast::http::request<boost::beast::http::buffer_body> r,
                 boost::beast::flat_buffer b, std::shared_ptr<runtime::Event> stop)
      : stream(std::move(s)), request(std::move(r)), buffer(std::move(b)), stopping(std::move(stop)) {}
};

}  // namespace server::http
