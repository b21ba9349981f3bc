#include "dialects/call_ids.h"

#include "common/sha256.h"

namespace dialects {

namespace {

// 64 bits of digest: no two requests of a conversation meet by chance, and
// the id stays within 40 characters.
constexpr std::size_t kDigestBytes = 8;

}  // namespace

CallIds CallIds::of_request(std::string_view request_id, std::size_t rounds) {
  const auto digest =
      rounds == 0 ? common::sha256(request_id)
                  : common::sha256(std::string(request_id) + "\n" + std::to_string(rounds));
  return CallIds(common::hex_lower(digest.data(), kDigestBytes) + "-");
}

CallIds CallIds::without_request() { return CallIds(std::string()); }

std::string CallIds::gemini(std::uint32_t index) const {
  return "gemini-call-" + tag_ + std::to_string(index);
}

}  // namespace dialects
