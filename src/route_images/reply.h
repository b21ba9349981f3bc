#pragma once
// Checking a provider's one image reply and building the public images body
// and the usage the attempt is settled with. Every check that fails is a
// malformed provider answer, eligible for fail-over.

#include <cstdint>
#include <string_view>

#include "one_body_route/reply.h"

namespace route_images {

// The reply must hold exactly `image_count` items. The parsed reply is
// charged to `claim`, if given.
one_body_route::ReplyCheck check_images_reply(std::string_view bytes, std::uint64_t image_count,
                                              jsonio::Claim* claim = nullptr);

}  // namespace route_images
