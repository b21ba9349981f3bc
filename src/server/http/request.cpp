#include "server/http/request.h"

namespace server::http {

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

const std::string* Headers::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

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
  if (auto declared = body.declared_length()) out.reserve(static_cast<std::size_t>(*declared));
  while (true) {
    // Ask for one byte past the limit so that an overlong body shows.
    std::size_t room = limit + 1 - out.size();
    auto n = co_await body.read_some(out, std::min<std::size_t>(room, 1 << 16));
    if (!n) co_return common::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() > limit) co_return common::unexpected(BodyError::limit_exceeded);
  }
  co_return out;
}

}  // namespace server::http
