#pragma once
// Checking a provider's one image reply and building the public images body
// and the usage the attempt is settled with. Every check that fails is a
// malformed provider answer, eligible for fail-over.

#include <cstdint>
#include <string>
#include <string_view>

#include "one_body_route/reply.h"

namespace route_images {

// What a route's reply is called in its attempt failures ("provider did
// not finish the images response in time").
inline constexpr std::string_view kImagesReply = "images";

// The reply must hold exactly `image_count` items. The text and the parsed
// reply are charged to `claims` (see ReplyClaims).
one_body_route::ReplyCheck check_images_reply(std::string bytes, std::uint64_t image_count,
                                              one_body_route::ReplyClaims claims = {});

}  // namespace route_images
