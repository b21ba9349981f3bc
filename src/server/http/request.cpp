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
  body.limit(limit);
  if (auto declared = body.declared_length(); declared && *declared > limit) {
    co_return common::unexpected(BodyError::limit_exceeded);
  }
  std::string out;
  constexpr std::size_t kPiece = 1 << 16;
  while (true) {
    // Ask for one byte past the limit so that an overlong body shows. The
    // source grows `out` as the body arrives, and charges what it holds.
    std::size_t room = limit + 1 - out.size();
    std::size_t want = std::min<std::size_t>(room, kPiece);
    auto n = co_await body.read_some(out, want);
    if (!n) co_return common::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() > limit) co_return common::unexpected(BodyError::limit_exceeded);
  }
  co_return out;
}

}  // namespace server::http
