/*
 * Declares the embeddings handler, which yields a finished response, and the ladder coroutine,
 * which yields a served reply or a public error.
 */
#pragma once
// POST /v1/embeddings: the one-body JSON route with the embeddings
// admission document, admit method and ladder.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "one_body_route/admission.h"
#include "one_body_route/ladder.h"
#include "route_embeddings/reply.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace settlement {
class AttemptGuard;
}

namespace route_embeddings {

using EmbeddingsAdmission = one_body_route::OneBodyAdmission;

// The admission, guard and budget are references and the key is a view, so the caller must keep
// all of them alive until the awaited ladder completes.
boost::asio::awaitable<common::Expected<one_body_route::Served, errors::PublicError>> run_ladder(
    one_body_route::Clock::time_point deadline, const server::AppState& state, const EmbeddingsAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, jsonio::Budget& budget);

boost::asio::awaitable<server::http::Response> embeddings(server::AppState state, server::http::Request& request);

}  // namespace route_embeddings
