#pragma once
// How the server ends a connection so that what it sent reaches its client.
//
// A socket closed while its client still sends (a frame written before the
// client saw the connection end, a window update for what it read, its next
// request) is answered by the kernel with a reset, and a reset drops every
// byte the socket still held for the client: an answer the client was
// reading is cut part-way, after its account said it was served. So the
// sending side is shut first (the client gets every byte, then the end),
// and what the client sends meanwhile is read and dropped, until:
// - the client ends its side too;
// - the client has acknowledged every byte and the end: nothing is left
//   that a reset could drop, and the descriptor goes at once (a stop or a
//   descriptor shortage does not wait on clients that never close);
// - the write bound cuts the client (`SocketProgress`: no progress for the
//   stall bound, or below the floor), as it cuts any write: a client that
//   stops reading holds the connection no longer than one that stalls a
//   write; or
// - `most` bytes were dropped: a client that sends that much after the
//   connection ended is one that left, as far as its answer goes.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/paced_write.h"

namespace server::http {

// Shuts `socket`'s sending side, lingers as above judged by `link` (the
// watch of every byte written to it; one that began after the writes adopts
// what the socket holds), then closes it. Why the write bound cut the
// client; none when it did not.
boost::asio::awaitable<WriteCut> close_lingering(boost::asio::ip::tcp::socket& socket, SocketProgress& link,
                                                 std::uint64_t most);

}  // namespace server::http
