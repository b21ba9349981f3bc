#include "route_responses_ws/socket.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace route_responses_ws {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace net::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using Channel = net::experimental::channel<void(boost::system::error_code, Message)>;
}  // namespace

struct Socket::Impl {
  explicit Impl(WebSocket s) : ws(std::move(s)), channel(ws.get_executor(), 1) {}

  // Ends the connection: pending reads and writes fail, the reader ends.
  void shut() {
    channel.close();
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  WebSocket ws;
  Channel channel;
};

namespace {

net::awaitable<void> read_loop(std::shared_ptr<Socket::Impl> impl) {
  while (true) {
    Message message;
    auto buffer = net::dynamic_buffer(message.payload);
    auto [ec, n] = co_await impl->ws.async_read(buffer, kTuple);
    if (ec) break;
    message.kind = impl->ws.got_text() ? MessageKind::text : MessageKind::binary;
    auto [sent] = co_await impl->channel.async_send(boost::system::error_code{}, std::move(message), kTuple);
    if (sent) break;
  }
  impl->channel.close();
}

net::awaitable<bool> write(std::shared_ptr<Socket::Impl> impl, Outgoing message) {
  boost::system::error_code ec;
  const std::string* own = std::get_if<std::string>(&message);
  const LentText* lent = std::get_if<LentText>(&message);
  if (own != nullptr || lent != nullptr) {
    const std::string_view text = own != nullptr ? std::string_view(*own) : lent->text;
    impl->ws.text(true);
    std::size_t n = 0;
    std::tie(ec, n) = co_await impl->ws.async_write(net::buffer(text.data(), text.size()), kTuple);
  } else {
    const CloseFrame& close = std::get<CloseFrame>(message);
    beast::websocket::close_reason reason(static_cast<beast::websocket::close_code>(close.code), close.reason);
    std::tie(ec) = co_await impl->ws.async_close(reason, kTuple);
  }
  co_return !ec;
}

// Closes the connection when `bound` passes first, so that a write stuck on
// a client that reads nothing ends at once.
net::awaitable<void> expire(std::shared_ptr<Socket::Impl> impl, Clock::time_point bound) {
  net::steady_timer timer(impl->ws.get_executor(), bound);
  auto [ec] = co_await timer.async_wait(kTuple);
  if (!ec) impl->shut();
}

}  // namespace

Socket::Socket(WebSocket ws) : impl_(std::make_shared<Impl>(std::move(ws))) {
  impl_->ws.read_message_max(kMaxMessageBytes);
  net::co_spawn(impl_->ws.get_executor(), read_loop(impl_), net::detached);
}

Socket::~Socket() { impl_->shut(); }

net::awaitable<std::optional<Message>> Socket::receive() {
  std::shared_ptr<Impl> impl = impl_;
  auto [ec, message] = co_await impl->channel.async_receive(kTuple);
  if (ec) co_return std::nullopt;
  co_return std::move(message);
}

net::awaitable<bool> Socket::send(Outgoing message, Clock::time_point bound) {
  std::shared_ptr<Impl> impl = impl_;
  if (Clock::now() >= bound) {
    impl->shut();
    co_return true;
  }
  auto written = write(impl, std::move(message));
  auto expired = expire(impl, bound);
  auto raced = co_await (std::move(written) || std::move(expired));
  bool sent = raced.index() == 0 && std::get<0>(raced);
  if (!sent) impl->shut();
  co_return !sent;
}

}  // namespace route_responses_ws
