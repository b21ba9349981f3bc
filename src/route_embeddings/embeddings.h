#pragma once
// POST /v1/embeddings: the one-body JSON route of the images handler with
// its own admission document, admit method and ladder.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "route_images/admission.h"
#include "route_images/ladder.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_embeddings {

using EmbeddingsAdmission = route_images::OneBodyAdmission;

inline constexpr std::string_view kEmbeddingsReply = "embeddings";

boost::asio::awaitable<common::Expected<route_images::Served, errors::PublicError>> run_ladder(
    route_images::Clock::time_point deadline, const server::AppState& state, const EmbeddingsAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard);

boost::asio::awaitable<server::http::Response> embeddings(server::AppState state, server::http::Request& request);

}  // namespace route_embeddings
