/*
 * Serves image generation by handing the shared one-body route its images admit method, admission
 * reader and ladder, bundled in kImages.
 */
#include "route_images/images.h"

#include <utility>

#include "one_body_route/serve.h"
#include "route_images/ladder.h"

namespace route_images {

namespace {

const one_body_route::OneBodyRoute kImages{"admit_images", one_body_route::read_images_admission, run_ladder};

}  // namespace

boost::asio::awaitable<server::http::Response> images(server::AppState state, server::http::Request& request) {
  co_return co_await one_body_route::serve_one_body(std::move(state), request, kImages);
}

}  // namespace route_images
