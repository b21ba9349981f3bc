#pragma once
// The "start_attempt" argument of the one-body ladders: the request, the
// attempts started so far, the depth of the last one and its failure as it
// was raised (six keys), before the public boundary rewrote it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/failure.h"

namespace route_images {

std::string start_argument(std::string_view request_id, std::string_view raw_key, std::uint32_t attempt_ordinal,
                           std::optional<std::size_t> current_depth, const errors::Failure* failure);

}  // namespace route_images
