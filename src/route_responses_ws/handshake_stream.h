#pragma once
// The TCP stream under a session's WebSocket. It passes every byte through,
// except that while the handshake is answered it drops the "Server" line
// from what is written: Beast adds one to every handshake answer that has
// none (a decorator cannot remove it), and no answer of the gateway names
// its server software. Its reads give first the bytes the server read past
// the upgrade request (a client may send its first frames with it): Beast
// accepts an upgrade request already read only without them. Each write it
// passes on is progress of the write being watched, if one is.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/http/paced_write.h"

namespace route_responses_ws {

// An HTTP answer without the "Server" lines of its head (as Beast writes
// the name); anything else, the body included, unchanged.
inline std::string without_server_line(std::string answer) {
  static constexpr std::string_view kLine = "\r\nServer:";
  std::size_t head_end = std::min(answer.find("\r\n\r\n"), answer.size());
  for (std::size_t at = answer.find(kLine); at < head_end; at = answer.find(kLine, at)) {
    std::size_t end = answer.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    answer.erase(at, end - at);
    head_end -= end - at;
  }
  return answer;
}

class HandshakeStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // `read_ahead`: bytes read from the connection past the upgrade request.
  explicit HandshakeStream(next_layer_type next, boost::beast::flat_buffer read_ahead = {})
      : next_(std::move(next)), read_ahead_(std::move(read_ahead)) {
    if (read_ahead_.size() == 0) read_ahead_.shrink_to_fit();
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Between these two, writes lose their "Server" lines. Beast writes each
  // handshake answer whole in one call here, since this stream reports
  // every write complete.
  void answering_handshake(bool on) { answering_handshake_ = on; }
  // The bytes written from now on are counted in `acked` (null: nowhere),
  // which outlives the stream's writes.
  void count_writes(server::http::AckedBytes* acked) { acked_ = acked; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (read_ahead_.size() == 0) {
            next_.async_read_some(buffers, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_copy(buffers, read_ahead_.data());
          read_ahead_.consume(n);
          // Its room goes back once the bytes are all given.
          if (read_ahead_.size() == 0) read_ahead_.shrink_to_fit();
          // Completed as a read of the socket would be, never inside this call.
          boost::asio::async_compose<decltype(handler), void(boost::system::error_code, std::size_t)>(
              [n, posted = false](auto& self) mutable {
                if (!posted) {
                  posted = true;
                  boost::asio::post(std::move(self));
                  return;
                }
                self.complete(boost::system::error_code{}, n);
              },
              handler, next_);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (!answering_handshake_) {
            boost::asio::async_compose<decltype(handler), void(boost::system::error_code, std::size_t)>(
                WriteCounted<ConstBuffers>{this, buffers, false}, handler, next_);
            return;
          }
          head_ = without_server_line(boost::beast::buffers_to_string(buffers));
          boost::asio::async_compose<decltype(handler), void(boost::system::error_code, std::size_t)>(
              WriteWhole{this, boost::asio::buffer_size(buffers), false}, handler, next_);
        },
        token, buffers);
  }

 private:
  // Passes a write on, then counts what went.
  template <class ConstBuffers>
  struct WriteCounted {
    HandshakeStream* stream;
    ConstBuffers buffers;
    bool started;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream->next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (stream->acked_ != nullptr) {
        stream->acked_->wrote(n);
        // The client's window as its writer wakes: a reader's first burst
        // may fill it before the send's next look.
        stream->acked_->see(boost::beast::get_lowest_layer(stream->next_).socket().native_handle());
      }
      self.complete(ec, n);
    }
  };

  // Writes the edited head whole, then reports the caller's bytes as sent.
  struct WriteWhole {
    HandshakeStream* stream;
    std::size_t reported;
    bool started;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (!started) {
        started = true;
        boost::asio::async_write(stream->next_, boost::asio::buffer(stream->head_), std::move(self));
        return;
      }
      self.complete(ec, ec ? 0 : reported);
    }
  };

  next_layer_type next_;
  boost::beast::flat_buffer read_ahead_;
  bool answering_handshake_ = false;
  std::string head_;
  server::http::AckedBytes* acked_ = nullptr;
};

// The WebSocket closes the stream under it through these.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, HandshakeStream& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, HandshakeStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace route_responses_ws
