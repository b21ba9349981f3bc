#include "settlement/admitted.h"

#include <vector>

#include "jsonio/top_members.h"

namespace settlement {

std::optional<std::string> admitted_request_id(std::string_view reply) {
  static constexpr std::string_view kKeys[] = {"request_id", "escalate"};
  const std::vector<jsonio::TopMember> found = jsonio::top_members(reply, kKeys);
  if (found[1].kind != jsonio::TopMember::Kind::absent) return std::nullopt;
  if (found[0].kind != jsonio::TopMember::Kind::string || found[0].text.empty()) return std::nullopt;
  return found[0].text;
}

}  // namespace settlement
