/*
 * Pairs a finished answer with its publication for replay and lets it out only through the
 * attempt's settlement. With a lease, the client's response and the published reply share one
 * stored object; without one, the response is built directly and nothing is published. A refusal
 * first marks its account failed, then takes the same path as a good answer, with no publication.
 */
#include "route_road/reply.h"

#include <memory>
#include <utility>

#include "respond/cached.h"
#include "respond/respond.h"
#include "respond/results.h"

namespace route_road {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kSseType = "text/event-stream; charset=utf-8";

replay::CachedResponse reply_of(std::string_view content_type, const admission::HeaderPairs& served,
                                std::string body) {
  replay::CachedResponse reply;
  reply.status = 200;
  reply.content_type = std::string(content_type);
  reply.headers = respond::sorted_header_pairs(served);
  reply.body = std::move(body);
  return reply;
}

// The lease must be present, since it is dereferenced unchecked; both callers return earlier when
// there is none.
HeldAnswer held(std::optional<replay::OwnerLease> lease, std::string_view request_id, replay::CachedResponse reply) {
  // The client's answer is read from the very reply that is published.
  auto shared = std::make_shared<const replay::CachedResponse>(std::move(reply));
  // The response is made while `shared` still points at the reply; the next statement moves the
  // pointer into the publication, so the two cannot be swapped.
  HeldAnswer answer{respond::cached_response(shared), nullptr};
  answer.publication =
      std::make_unique<respond::Publication>(std::move(*lease), std::move(shared), std::string(request_id));
  return answer;
}

}  // namespace

HeldAnswer held_sse(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                    const admission::HeaderPairs& served, std::string body) {
  if (!lease) return HeldAnswer{respond::sse_body_response(served, std::move(body)), nullptr};
  return held(std::move(lease), request_id, reply_of(kSseType, served, std::move(body)));
}

HeldAnswer held_json(std::optional<replay::OwnerLease> lease, std::string_view request_id,
                     const admission::HeaderPairs& served, std::string text) {
  if (!lease) return HeldAnswer{respond::json_text_response(200, std::move(text), served), nullptr};
  return held(std::move(lease), request_id, reply_of(kJsonType, served, std::move(text)));
}

HeldAnswer held_plain(server::http::Response response) { return HeldAnswer{std::move(response), nullptr}; }

boost::asio::awaitable<server::http::Response> answer_held(Admitted& a, waterfall::OwedAccount account,
                                                           HeldAnswer held) {
  // Done before the settle, while the response waits in this coroutine for the account to be
  // taken.
  hold_back(a, held.response);
  const bool delivered =
      co_await a.guard->settle_followed(std::move(account.outcome), std::move(account.tool_names),
                                        std::move(account.usage), std::move(account.failure),
                                        std::move(held.publication));
  // When settlement reports no delivery, the prepared response is dropped for an internal error,
  // even if it was itself a rendered refusal.
  if (!delivered) co_return a.surface->render(errors::PublicError::internal_error());
  co_return std::move(held.response);
}

boost::asio::awaitable<server::http::Response> answer_refused(Admitted& a, waterfall::OwedAccount account,
                                                              const errors::PublicError& error,
                                                              std::optional<errors::Failure> failure) {
  replay::give_up(a.lease);
  // An account that already failed keeps its own failure, and the `failure` argument is ignored. A
  // "completed" account becomes "failed", with the given failure or, when none is given, one
  // derived from the error shown.
  if (account.outcome != "failed") {
    account.outcome = "failed";
    account.failure = failure ? std::move(*failure) : errors::Failure::boundary(respond::refused_output_failure(error));
  }
  // No temporary in a co_await expression: g++ 12 may destroy one twice.
  HeldAnswer held = held_plain(a.surface->render(error));
  co_return co_await answer_held(a, std::move(account), std::move(held));
}

}  // namespace route_road
