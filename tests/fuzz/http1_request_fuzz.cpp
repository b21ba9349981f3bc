// The HTTP/1.1 request reader over any bytes, whole and cut into pieces, as
// a connection reads them: a head through the head reader, then its body
// through the body reader and a small window, then the next request while
// the connection is kept alive. The same bytes give the same requests (as a
// route sees their heads, with their bodies) and the same verdict however
// they arrive; a declared body is read to its length exactly, a chunked one
// never past the body limit (over it once a chunk line says so), the path a
// route sees never holds the query and, written back with the query (and an
// absolute-form target's authority), gives the target again, and the bytes
// held while the reader waits for more stay within the framing bounds. Input that ends inside a
// request may meet, in that request, an error the other reading saw in
// bytes it had not yet been given.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "server/http/h1_request.h"
#include "text/ascii.h"

namespace {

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
constexpr std::uint64_t kBodyLimit = 300;

// What the reader may hold while it waits for more bytes: a head within
// its limit; a chunk line (after the CRLF of the data before it) and a
// trailer section within theirs.
constexpr std::size_t kHeadHeld = server::http::kH1HeaderLimit;
constexpr std::size_t kBodyHeld = 2 + server::http::kChunkLineLimit + 2 + server::http::kTrailerLimit;

std::string refused(unsigned status) { return "refused " + std::to_string(status); }

// The target a client writes for what the reader returned: the path, then
// "?" and the query when the target had one. An absolute-form target (http
// or https) is read as the path and query after its authority, which
// stands for the Host field, and an empty path as the root; any other
// target is read as a path and its query.
std::string written_target(std::string_view target, const server::http::Request& request) {
  std::string out;
  std::string_view path = request.path;
  const std::size_t colon = target.find(':');
  const std::string_view scheme = target.substr(0, colon);
  if (colon != std::string_view::npos &&
      (text::iequals_ascii(scheme, "http") || text::iequals_ascii(scheme, "https"))) {
    const std::string* host = request.headers.find("host");
    fuzz::require(host != nullptr, "an absolute-form target without its authority");
    out.append(scheme).append("://").append(*host);
    if (path == "/" && !target.substr(std::min(out.size(), target.size())).starts_with('/')) path = {};
  }
  out.append(path);
  if (target.find('?') != std::string_view::npos) out.append("?").append(request.query);
  return out;
}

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
    server::http::HeadReader head;
    server::http::HeadStep step;
    while ((step = head.put(pending, parser)).kind == server::http::HeadStep::Kind::more) {
      fuzz::require(pending.size() <= kHeadHeld, "a head held past its limit");
      if (!pull()) {
        if (!pending.empty()) out.error = "partial";
        return out;
      }
    }
    if (step.kind == server::http::HeadStep::Kind::refused) {
      out.error = refused(step.status);
      return out;
    }
    pending.erase(0, step.taken);
    if (auto refusal = server::http::head_refusal(parser.get())) {
      out.error = refused(*refusal);
      return out;
    }
    Parsed p;
    server::http::Request request;
    server::http::fill_request_head(parser.get(), request);
    fuzz::require(request.path.find('?') == std::string::npos, "the path holds a query");
    const std::string_view target = parser.get().target();
    fuzz::require(written_target(target, request) == target, "the path and query are not the target");
    p.method = request.method;
    p.path = request.path;
    p.query = request.query;
    for (const auto& f : request.headers.fields()) {
      for (char c : f.name) fuzz::require(!(c >= 'A' && c <= 'Z'), "a header name not lower-case");
      p.headers.emplace_back(f.name, f.value);
    }
    server::http::BodyReader body(parser, kBodyLimit);
    char window[kWindow];
    while (!parser.is_done()) {
      const server::http::BodyStep b = body.put(pending, window, kWindow);
      p.body.append(window, b.filled);
      pending.erase(0, b.taken);
      if (b.refusal != 0) {
        out.error = refused(b.refusal);
        return out;
      }
      if (b.over_limit) {
        fuzz::require(parser.chunked(), "a declared body over the limit by its chunks");
        out.error = "over the limit";
        return out;
      }
      if (b.more || (b.taken == 0 && b.filled == 0)) {
        fuzz::require(pending.size() <= kBodyHeld, "framing held past its bounds");
        if (!pull()) {
          out.error = "partial";
          return out;
        }
      }
    }
    if (parser.chunked()) fuzz::require(p.body.size() <= kBodyLimit, "a chunked body read past the limit");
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
