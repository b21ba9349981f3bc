#include "route_embeddings/embeddings.h"

#include <string>
#include <utility>

#include "route_embeddings/reply.h"
#include "route_images/images.h"

namespace route_embeddings {

namespace {

const route_images::OneBodyRoute kEmbeddings{"admit_embeddings", route_images::read_embeddings_admission,
                                             run_ladder};

}  // namespace

boost::asio::awaitable<common::Expected<route_images::Served, errors::PublicError>> run_ladder(
    route_images::Clock::time_point deadline, const server::AppState& state, const EmbeddingsAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard) {
  // Named, not a temporary of the awaited call: it must outlive every
  // suspension of the ladder.
  const route_images::CheckReply check = [&admission](std::string_view reply) {
    return check_embeddings_reply(reply, admission.item_count, admission.alias);
  };
  co_return co_await route_images::run_one_body_ladder(deadline, state, admission, raw_key, guard, kEmbeddingsReply,
                                                       check);
}

boost::asio::awaitable<server::http::Response> embeddings(server::AppState state, server::http::Request& request) {
  co_return co_await route_images::serve_one_body(std::move(state), request, kEmbeddings);
}

}  // namespace route_embeddings
