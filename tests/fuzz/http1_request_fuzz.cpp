// The HTTP/1.1 request reader over any bytes, whole and cut into pieces, as
// a connection reads them: a head, then its body through a small window,
// then the next request while the connection is kept alive. The same bytes
// give the same requests (as a route sees their heads, with their bodies)
// and the same verdict however they arrive; a declared body is read to its
// length exactly, and the path a route sees never holds the query. A
// request line is checked as its bytes come, so a fault in an unfinished
// head shows early when more bytes arrive at once: input that ends inside
// a request may meet the other reading's error in that same request.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_input.h"
#include "server/http/h1_request.h"

namespace {

namespace bhttp = boost::beast::http;

struct Parsed {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const Parsed&) const = default;
};

struct Outcome {
  std::vector<Parsed> requests;  // read whole
  // The parser's error, "partial" for input that ended inside a request.
  std::string error;
};

constexpr std::size_t kWindow = 97;  // body read room, small so that reads fill it
constexpr std::size_t kMaxRequests = 64;

template <typename Pieces>
Outcome read(const Pieces& pieces) {
  Outcome out;
  std::string pending;
  std::size_t next = 0;
  auto pull = [&] {
    if (next == pieces.size()) return false;
    pending.append(pieces[next++]);
    return true;
  };
  while (out.requests.size() < kMaxRequests) {
    server::http::H1Parser parser;
    server::http::configure_parser(parser);
    Parsed p;
    bool head_taken = false;
    char window[kWindow];
    while (!parser.is_done()) {
      if (parser.is_header_done() && !head_taken) {
        head_taken = true;
        server::http::Request request;
        server::http::fill_request_head(parser.get(), request);
        fuzz::require(request.path.find('?') == std::string::npos, "the path holds a query");
        std::string target(parser.get().target());
        fuzz::require(target == (target.find('?') == std::string::npos
                                     ? request.path
                                     : request.path + "?" + request.query),
                      "the path and query are not the target");
        p.method = request.method;
        p.path = request.path;
        p.query = request.query;
        for (const auto& f : request.headers.fields()) {
          for (char c : f.name) fuzz::require(!(c >= 'A' && c <= 'Z'), "a header name not lower-case");
          p.headers.emplace_back(f.name, f.value);
        }
        continue;
      }
      if (head_taken) {
        parser.get().body().data = window;
        parser.get().body().size = kWindow;
      }
      boost::system::error_code ec;
      std::size_t used = 0;
      if (!pending.empty()) used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      if (head_taken) {
        p.body.append(window, kWindow - parser.get().body().size);
        parser.get().body().data = nullptr;
        parser.get().body().size = 0;
      }
      pending.erase(0, used);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec && ec != bhttp::error::need_more) {
        out.error = ec.message();
        return out;
      }
      if (parser.is_done() || (parser.is_header_done() && !head_taken)) continue;
      if (used > 0 && !pending.empty()) continue;
      if (!pull()) {
        if (parser.got_some()) out.error = "partial";
        return out;
      }
    }
    if (auto declared = parser.content_length()) {
      fuzz::require(p.body.size() == *declared, "a declared body read to another length");
    }
    out.requests.push_back(std::move(p));
    if (!parser.keep_alive()) return out;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split split = fuzz::split(data, size);
  const std::vector<std::string_view> whole{split.stream};
  const Outcome a = read(whole);
  const Outcome b = read(split.pieces);
  fuzz::require(a.requests == b.requests, "the requests depend on the cuts");
  const bool early = (a.error == "partial") != (b.error == "partial") && !a.error.empty() && !b.error.empty();
  fuzz::require(a.error == b.error || early, "the verdict depends on the cuts");
  return 0;
}
