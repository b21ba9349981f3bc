#pragma once
// POST /v1/images/generations: the one-body JSON route with the images
// admission document, admit method and ladder.

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_images {

boost::asio::awaitable<server::http::Response> images(server::AppState state, server::http::Request& request);

}  // namespace route_images
