#include "server/http/linger.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::http {

namespace net = boost::asio;

net::awaitable<WriteCut> close_lingering(net::ip::tcp::socket& socket, SocketProgress& link, std::uint64_t most) {
  boost::system::error_code ec;
  socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  WriteCut cut = WriteCut::none;
  if (!ec) {
    std::array<char, 16384> dropped;
    std::uint64_t total = 0;
    net::steady_timer timer(socket.get_executor());
    while (total <= most) {
      const auto now = std::chrono::steady_clock::now();
      link.look(socket.native_handle(), now);
      if (!link.waiting()) break;
      cut = link.progress().cut(now);
      if (cut != WriteCut::none) break;
      // Looked at again when the bound would fall due, or sooner (the
      // watch's own cadence), whatever the client sends meanwhile.
      timer.expires_at(std::max(*link.progress().next_look(), now + std::chrono::milliseconds(1)));
      auto [order, read_ec, n, timer_ec] =
          co_await net::experimental::make_parallel_group(socket.async_read_some(net::buffer(dropped), net::deferred),
                                                          timer.async_wait(net::deferred))
              .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
      (void)timer_ec;
      // The client ended its side, or the connection broke: nothing more
      // can come to be answered with a reset.
      if (order[0] == 0 && read_ec) break;
      total += n;
    }
  }
  socket.close(ec);
  co_return cut;
}

}  // namespace server::http
