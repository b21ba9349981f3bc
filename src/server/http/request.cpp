#include "server/http/request.h"

#include <algorithm>

namespace server::http {

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

boost::asio::awaitable<common::Expected<std::string, BodyError>> read_all(BodySource& body,
                                                                          std::size_t limit) {
  if (auto declared = body.declared_length(); declared && *declared > limit) {
    co_return common::unexpected(BodyError::limit_exceeded);
  }
  std::string out;
  const std::optional<std::uint64_t> declared = body.declared_length();
  constexpr std::size_t kPiece = 1 << 16;
  while (true) {
    // Ask for one byte past the limit so that an overlong body shows.
    std::size_t room = limit + 1 - out.size();
    std::size_t want = std::min<std::size_t>(room, kPiece);
    // Room for a declared body grows with what arrived (doubling): a client
    // that declares much and sends little makes the server hold little. When
    // the next doubling would reach the declared size (a quarter or more has
    // come), or the next read may finish the body, the room is taken at once
    // in a string of exactly the declared size, which the body keeps for the
    // whole request.
    if (declared && out.capacity() < out.size() + want && out.size() < *declared) {
      if (out.capacity() * 2 >= *declared || out.size() + want >= *declared) {
        std::string exact;
        exact.reserve(static_cast<std::size_t>(*declared));
        exact.append(out);
        out.swap(exact);
      } else {
        out.reserve(out.size() + want);
      }
    }
    auto n = co_await body.read_some(out, want);
    if (!n) co_return common::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() > limit) co_return common::unexpected(BodyError::limit_exceeded);
  }
  co_return out;
}

}  // namespace server::http
