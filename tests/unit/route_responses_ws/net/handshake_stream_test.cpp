// The handshake answer loses the "Server" line Beast adds to it, and nothing
// else.

#include <gtest/gtest.h>

#include <string>

#include "route_responses_ws/handshake_stream.h"

namespace {

TEST(HandshakeStream, DropsOnlyTheServerLines) {
  struct Case {
    std::string head;
    std::string sent;
  };
  // The name must match whole, so X-Server and Serverish stay, while a repeated Server line goes
  // each time. Removal stops at the blank line: a body line that looks like the header is kept. A
  // Server line with no line end after it is left alone, and empty input gives empty output.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nServer: Boost.Beast/345\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\nServer: x\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HTTP/1.1 400 Bad Request\r\nServer: a\r\nContent-Length: 3\r\nServer: b\r\n\r\nbad",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad"},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Server: kept\r\nServerish: kept\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nX-Server: kept\r\nServerish: kept\r\n\r\n"},
      {"no line end\r\nServer: cut", "no line end\r\nServer: cut"},
      {"HTTP/1.1 400 Bad Request\r\nServer: a\r\n\r\nbody\r\nServer: kept\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\nbody\r\nServer: kept\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Compares the whole text, so the order and line ends of the kept lines are checked too.
    EXPECT_EQ(route_responses_ws::without_server_line(c.head), c.sent) << c.head;
  }
}

}  // namespace
