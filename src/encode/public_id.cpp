#include "encode/public_id.h"

#include "common/sha256.h"

namespace encode {

std::string stable_public_id(std::string_view prefix, std::string_view seed) {
  auto digest = common::sha256(seed);
  std::string out;
  out.reserve(prefix.size() + 33);
  out.append(prefix);
  out.push_back('_');
  out.append(common::hex_lower(digest.data(), 16));
  return out;
}

}  // namespace encode
