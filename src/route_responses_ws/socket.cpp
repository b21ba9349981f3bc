/*
 * Runs the two sides of one WebSocket connection. A detached coroutine reads messages into a
 * channel, from which receive takes them; send races its write against a timer loop that ends the
 * connection when the client is too slow or the deadline passes. Both sides share one state by
 * pointer, so a coroutine still running keeps it alive after the Socket is gone. A failed send
 * shuts the connection, which ends the reader too.
 */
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
  // The channel buffers one message; with that place taken, the reader waits in async_send and
  // reads nothing further from the client.
  Impl(WebSocket s, server::http::WritePace pace)
      : ws(std::move(s)), channel(ws.get_executor(), 1), progress(pace) {
    ws.next_layer().count_writes(&acked);
  }

  // Ends the connection: pending reads and writes fail, the reader ends.
  void shut() {
    // May run again on a connection already shut, as when expire and then send call it, so the
    // socket errors are dropped.
    channel.close();
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  WebSocket ws;
  Channel channel;
  // Every send's progress: its windows run while a send waits.
  server::http::WriteProgress progress;
  server::http::AckedBytes acked;
  // What the client acknowledged since the last look: the sends' progress.
  void look(Clock::time_point now) {
    // The window first: what the look found is banked against it.
    const std::uint64_t taken = acked.taken(beast::get_lowest_layer(ws).socket().native_handle());
    progress.window(acked.widest());
    progress.sent(taken, now);
  }
  std::string request_id;
  // The delivered count when the current answer began: with 5000 here and 7000 at a cut, the
  // report says 2000.
  std::uint64_t answer_from = 0;
  server::http::WriteCut cut = server::http::WriteCut::none;
};

namespace {

net::awaitable<void> read_loop(std::shared_ptr<Socket::Impl> impl) {
  while (true) {
    Message message;
    auto buffer = net::dynamic_buffer(message.payload);
    auto [ec, n] = co_await impl->ws.async_read(buffer, kTuple);
    // A message over the size limit fails the read and ends the loop, as the client's close does.
    if (ec) break;
    message.kind = impl->ws.got_text() ? MessageKind::text : MessageKind::binary;
    auto [sent] = co_await impl->channel.async_send(boost::system::error_code{}, std::move(message), kTuple);
    if (sent) break;
  }
  impl->channel.close();
}

// Owned text lives in this coroutine's frame until the write is done; lent text must be kept by
// the caller that long.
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
    // Completes once the client has answered the close, so a closing send needs the timer as much
    // as a text does.
    std::tie(ec) = co_await impl->ws.async_close(reason, kTuple);
  }
  co_return !ec;
}

// Closes the connection once the send is cut or `deadline` passes, so that
// a write stuck on a client that reads nothing ends at once.
net::awaitable<void> expire(std::shared_ptr<Socket::Impl> impl, Clock::time_point deadline) {
  net::steady_timer timer(impl->ws.get_executor());
  while (true) {
    const std::optional<Clock::time_point> look = impl->progress.next_look();
    timer.expires_at(look ? std::min(*look, deadline) : deadline);
    auto [ec] = co_await timer.async_wait(kTuple);
    // The wait is cancelled when the write finishes first; the connection must then stay open.
    if (ec) co_return;
    const Clock::time_point now = Clock::now();
    impl->look(now);
    impl->cut = impl->progress.cut(now);
    // Reaching the deadline without a cut leaves cut at none: send then returns true but reports
    // no cut.
    if (impl->cut != server::http::WriteCut::none || now >= deadline) break;
  }
  impl->shut();
}

}  // namespace

Socket::Socket(WebSocket ws, server::http::WritePace pace) : impl_(std::make_shared<Impl>(std::move(ws), pace)) {
  impl_->ws.read_message_max(kMaxMessageBytes);
  net::co_spawn(impl_->ws.get_executor(), read_loop(impl_), net::detached);
}

// The reader holds its own pointer to the state; shutting makes its pending read fail, so it ends
// and lets go.
Socket::~Socket() { impl_->shut(); }

net::awaitable<std::optional<Message>> Socket::receive() {
  std::shared_ptr<Impl> impl = impl_;
  auto [ec, message] = co_await impl->channel.async_receive(kTuple);
  if (ec) co_return std::nullopt;
  co_return std::move(message);
}

Socket::AnswerUnderWay::~AnswerUnderWay() {
  if (!impl_) return;
  server::http::report_cut(server::http::CutAnswer{impl_->request_id, "GET", "/v1/responses", "websocket",
                                                   impl_->progress.delivered() - impl_->answer_from, std::nullopt,
                                                   server::http::WriteCut::stopped});
}

// Must run before the answer's first send, or bytes already delivered for it would be left out of
// its count.
void Socket::answering(std::string request_id) {
  impl_->request_id = std::move(request_id);
  impl_->answer_from = impl_->progress.delivered();
}

net::awaitable<bool> Socket::send(Outgoing message, Clock::time_point deadline) {
  std::shared_ptr<Impl> impl = impl_;
  // A deadline already past ends the connection rather than dropping this one message.
  if (Clock::now() >= deadline) {
    impl->shut();
    co_return true;
  }
  impl->progress.begin(Clock::now());
  auto written = write(impl, std::move(message));
  auto expired = expire(impl, deadline);
  auto raced = co_await (std::move(written) || std::move(expired));
  // Takes in what was acknowledged since the timer's last look, so that the report below counts
  // it.
  impl->look(Clock::now());
  impl->progress.end(Clock::now());
  // Winning the race is not enough: write also finishes first when it fails, and then yields
  // false.
  bool sent = raced.index() == 0 && std::get<0>(raced);
  if (!sent) impl->shut();
  if (impl->cut != server::http::WriteCut::none) {
    server::http::report_cut(server::http::CutAnswer{impl->request_id, "GET", "/v1/responses", "websocket",
                                                     impl->progress.delivered() - impl->answer_from, std::nullopt,
                                                     std::exchange(impl->cut, server::http::WriteCut::none)});
  }
  co_return !sent;
}

}  // namespace route_responses_ws
