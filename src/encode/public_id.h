#pragma once
#include <string>
#include <string_view>

namespace encode {

// prefix + "_" + the first 32 hex digits of SHA-256(seed): the same request
// gets the same ids on every attempt and replay.
std::string stable_public_id(std::string_view prefix, std::string_view seed);

}  // namespace encode
