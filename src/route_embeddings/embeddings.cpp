/*
 * Binds the embeddings admission reader, ladder and reply check to the shared one-body route. The
 * handler passes kEmbeddings to serve_one_body, and run_ladder passes the shared walk a check
 * built from the admission, so each reply is held against the request it answers.
 */
#include "route_embeddings/embeddings.h"

#include <string>
#include <utility>

#include "route_embeddings/reply.h"
#include "one_body_route/serve.h"

namespace route_embeddings {

namespace {

const one_body_route::OneBodyRoute kEmbeddings{"admit_embeddings", one_body_route::read_embeddings_admission,
                                               run_ladder};

}  // namespace

boost::asio::awaitable<common::Expected<one_body_route::Served, errors::PublicError>> run_ladder(
    one_body_route::Clock::time_point deadline, const server::AppState& state, const EmbeddingsAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, jsonio::Budget& budget) {
  // Named, not a temporary of the awaited call: it must outlive every
  // suspension of the ladder.
  const one_body_route::CheckReply check = [&admission](std::string reply, one_body_route::ReplyClaims claims) {
    // The count and alias come from the admission, captured by reference, so the admission must
    // outlive the ladder. The alias is what the public body shows as its model.
    return check_embeddings_reply(std::move(reply), admission.item_count, admission.alias, claims);
  };
  co_return co_await one_body_route::run_one_body_ladder(deadline, state, admission, raw_key, guard,
                                                         kEmbeddingsReply, check, budget);
}

boost::asio::awaitable<server::http::Response> embeddings(server::AppState state, server::http::Request& request) {
  co_return co_await one_body_route::serve_one_body(std::move(state), request, kEmbeddings);
}

}  // namespace route_embeddings
