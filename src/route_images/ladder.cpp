#include "route_images/ladder.h"

#include "route_images/reply.h"

namespace route_images {

using one_body_route::CheckReply;
using one_body_route::Served;

boost::asio::awaitable<common::Expected<Served, errors::PublicError>> run_ladder(
    one_body_route::Clock::time_point deadline, const server::AppState& state, const ImagesAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, jsonio::Budget& budget) {
  // Named, not a temporary of the awaited call: it must outlive every
  // suspension of the ladder.
  const CheckReply check = [&admission](std::string reply, one_body_route::ReplyClaims claims) {
    return check_images_reply(std::move(reply), admission.item_count, claims);
  };
  co_return co_await one_body_route::run_one_body_ladder(deadline, state, admission, raw_key, guard, kImagesReply,
                                                         check, budget);
}

}  // namespace route_images
