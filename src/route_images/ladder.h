/*
 * Declares the coroutine that walks an admitted images route and yields a served reply or a public
 * error.
 */
#pragma once
// The images ladder: the one-body walk with the images reply check.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "one_body_route/admission.h"
#include "one_body_route/ladder.h"
#include "route_images/reply.h"
#include "server/app_state.h"

namespace settlement {
// Declaring the class is enough here, since the guard is only passed by reference.
class AttemptGuard;
}

namespace route_images {

using ImagesAdmission = one_body_route::OneBodyAdmission;

boost::asio::awaitable<common::Expected<one_body_route::Served, errors::PublicError>> run_ladder(
    one_body_route::Clock::time_point deadline, const server::AppState& state, const ImagesAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, jsonio::Budget& budget);

}  // namespace route_images
