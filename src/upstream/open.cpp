/*
 * Sends one request to a provider and waits for the head of the reply within a time limit; a 2xx
 * response is handed back with its body unread, and anything else becomes a failure. The entry
 * points differ in who writes the body and in whether the request counts as a decision request.
 * Those with a JSON payload meet in `open_with`, uploads build their own request, and both end in
 * `classify_open`, where the clock starts. A caller can first write the body with `write_body`,
 * which may refuse for lack of room, and then pass it to `open_written` or `open_decision_stream`.
 */
#include "upstream/open.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/string_room.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "runtime/blocking.h"
#include "runtime/cancellation.h"
#include "text/ascii.h"
#include "upstream/client_error.h"
#include "upstream/non_success.h"

namespace upstream {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {


using SendResult = common::Expected<network::Response, network::TransportError>;

// The optional is filled whenever this returns normally, so `classify_open` can dereference it and
// test only the result inside.
asio::awaitable<std::optional<SendResult>> send_request(network::PendingRequest request) {
  co_return co_await std::move(request).send();
}

}  // namespace

// Used when no time is left at the start, when the timer wins and when the client itself timed
// out. Unlike `open_transport_failure`, it does not set the retry on the same deployment.
errors::Failure head_timeout_failure() {
  errors::Failure f = errors::Failure::make(errors::FailureClass::timeout,
                                            "provider did not send response headers in time");
  f.failover_eligible = true;
  return f;
}

errors::Failure open_transport_failure(const network::TransportError& error) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::transport,
                                            "provider transport failed; retry the request");
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  f.provider_detail = client_error_detail("open", error);
  return f;
}

// Here the dialect decides whether this is a decision request: only `quillet_velmora` makes it
// one.
asio::awaitable<OpenResult> open_stream(TimeLimit time_limit, const network::UpstreamClient& client,
                                        std::string_view url, const HeaderMap& headers,
                                        std::string_view idempotency_key,
                                        const boost::json::value& payload,
                                        std::optional<std::string_view> raw_body,
                                        dialects::Dialect dialect) {
  co_return co_await open_upstream(time_limit, client, url, headers, idempotency_key, payload,
                                   raw_body, dialect == dialects::Dialect::quillet_velmora,
                                   dialect);
}

// Raw bytes win over the payload and are marked as not JSON, so `open_with` adds no content type
// for them; the caller's headers have to name it.
WrittenBody written_body(const boost::json::value& payload, std::optional<std::string_view> raw_body) {
  if (raw_body) return WrittenBody{std::string(*raw_body), false};
  WrittenBody written;
  // Measuring first costs an extra walk over the tree, but the string then gets its room once and
  // need not grow while it is filled.
  common::reserve_exactly(written.bytes, jsonio::compact_json_size(payload));
  jsonio::append_compact_json(written.bytes, payload);
  return written;
}

// None when `sent` cannot cover the text; nothing has been written then. `payload` and the bytes
// behind `raw_body` are borrowed and must stay alive until this completes.
asio::awaitable<std::optional<WrittenBody>> write_body(const boost::json::value& payload,
                                                       std::optional<std::string_view> raw_body, jsonio::Claim& sent) {
  // The tree's own size tells how long its text takes to write, without
  // reading its bytes.
  const std::uint64_t work = raw_body ? raw_body->size() : jsonio::tree_bytes(payload);
  std::optional<WrittenBody> written;
  // The lambda uses this frame's variables by reference, which holds because the frame waits here
  // until the work is done.
  co_await runtime::run_over(work, [&] {
    const std::uint64_t bytes = raw_body ? raw_body->size() : jsonio::compact_json_size(payload);
    // The exact size is claimed before the text is built, so no memory is taken for a body that
    // has no cover.
    if (sent.cover(jsonio::string_bytes(bytes))) written = written_body(payload, raw_body);
  });
  co_return written;
}

namespace {

// The common path of the requests with a JSON payload. `payload` no longer shapes what is sent; it
// is passed on for classifying a failure.
asio::awaitable<OpenResult> open_with(TimeLimit time_limit, const network::UpstreamClient& client,
                                      std::string_view url, const HeaderMap& headers,
                                      std::string_view idempotency_key, const boost::json::value& payload,
                                      WrittenBody body, bool decision_request, dialects::Dialect dialect) {
  auto request = client.post(url);
  // A URL the client refuses ends here with the client's own failure, before anything is sent.
  if (!request) co_return common::unexpected(std::move(request).error());
  for (const auto& [name, value] : headers) {
    // The key passed in is the only one a provider sees.
    if (text::iequals_ascii(name, "idempotency-key")) continue;
    request->header(name, value);
  }
  // A `quillet_velmora` request carries no key at all, since the loop above has already dropped
  // one from the headers.
  if (dialect != dialects::Dialect::quillet_velmora) {
    request->header("Idempotency-Key", idempotency_key);
  }
  // Must follow the header loop: a content type given by the caller is kept, and the default fills
  // only a gap.
  if (body.json && !request->has_header("content-type")) request->header("content-type", "application/json");
  request->body(std::move(body.bytes));
  co_return co_await classify_open(std::move(*request), time_limit, payload, decision_request,
                                   dialect);
}

}  // namespace

// Writes the body in place before the clock of `classify_open` starts, so that time does not count
// against `time_limit`.
asio::awaitable<OpenResult> open_upstream(TimeLimit time_limit,
                                          const network::UpstreamClient& client,
                                          std::string_view url, const HeaderMap& headers,
                                          std::string_view idempotency_key,
                                          const boost::json::value& payload,
                                          std::optional<std::string_view> raw_body,
                                          bool decision_request, dialects::Dialect dialect) {
  co_return co_await open_with(time_limit, client, url, headers, idempotency_key, payload,
                               written_body(payload, raw_body), decision_request, dialect);
}

asio::awaitable<OpenResult> open_written(TimeLimit time_limit, const network::UpstreamClient& client,
                                         std::string_view url, const HeaderMap& headers,
                                         std::string_view idempotency_key, const boost::json::value& payload,
                                         WrittenBody body, dialects::Dialect dialect) {
  co_return co_await open_with(time_limit, client, url, headers, idempotency_key, payload, std::move(body),
                               dialect == dialects::Dialect::quillet_velmora, dialect);
}

// A decision request whatever the dialect, whereas `open_written` derives that from the dialect.
asio::awaitable<OpenResult> open_decision_stream(TimeLimit time_limit,
                                                 const network::UpstreamClient& client,
                                                 std::string_view url, const HeaderMap& headers,
                                                 std::string_view idempotency_key,
                                                 const boost::json::value& payload, WrittenBody body,
                                                 dialects::Dialect dialect) {
  co_return co_await open_with(time_limit, client, url, headers, idempotency_key, payload, std::move(body), true,
                               dialect);
}

// The content type passed in describes `bytes`, so one among `headers` is dropped and cannot
// contradict it. The key is sent without a test, because the dialect is fixed below.
asio::awaitable<OpenResult> open_upload(TimeLimit time_limit, const network::UpstreamClient& client,
                                        std::string_view url, const HeaderMap& headers,
                                        std::string_view idempotency_key,
                                        std::string_view content_type, std::string bytes) {
  auto request = client.post(url);
  if (!request) co_return common::unexpected(std::move(request).error());
  for (const auto& [name, value] : headers) {
    if (text::iequals_ascii(name, "content-type") || text::iequals_ascii(name, "idempotency-key")) continue;
    request->header(name, value);
  }
  request->header("Idempotency-Key", idempotency_key);
  request->header("Content-Type", content_type);
  request->body(std::move(bytes));
  // Static because `classify_open` holds it by reference while suspended. Being null, it has no
  // "model" to exempt from masking.
  static const boost::json::value kNoPayload;
  co_return co_await classify_open(std::move(*request), time_limit, kNoPayload, false,
                                   dialects::Dialect::openai_compatible);
}

// The time limit covers the wait for the headers and, for an error reply, the reading of its body.
// Only a reply that is no success is changed by `decision_request`; timeouts and transport
// failures return before that.
asio::awaitable<OpenResult> classify_open(network::PendingRequest request, TimeLimit time_limit,
                                          const boost::json::value& payload,
                                          bool decision_request, dialects::Dialect dialect) {
  const Clock::time_point started = Clock::now();
  // Out of time before it starts: nothing goes to the provider, which could
  // bill an answer nobody waits for (a pooled connection would send the
  // bytes before a zero timer fires).
  if (time_limit <= TimeLimit::zero()) co_return common::unexpected(head_timeout_failure());
  std::optional<SendResult> sent;
  // Tells whether `started + time_limit` can be represented. A huge limit meaning "no limit" would
  // overflow the sum and could give a deadline in the past.
  if (time_limit <= Clock::time_point::max() - started) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, started + time_limit);
    // Index 0 means the send finished first, 1 the timer. With `as_tuple` a cancelled wait returns
    // a value instead of throwing, so it could pass for a timeout; the cancellation check must
    // come before the index is read.
    auto raced = co_await (send_request(std::move(request)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A caller going away cancels both; its timer's end is no timeout.
    co_await runtime::unwind_if_cancelled();
    // The losing send is cancelled, which frees its transfer.
    if (raced.index() == 1) co_return common::unexpected(head_timeout_failure());
    sent = std::move(std::get<0>(raced));
  } else {
    sent = co_await send_request(std::move(request));  // no deadline can be formed
  }
  // The outer optional holds a value here; the test is on the send's own result.
  if (!*sent) {
    const network::TransportError& error = sent->error();
    // The client's own timeout is reported like the timer's, so callers see one kind of failure
    // for both.
    if (client_error_kind(error) == "timed out") co_return common::unexpected(head_timeout_failure());
    co_return common::unexpected(open_transport_failure(error));
  }
  network::Response response = std::move(**sent);
  const std::uint16_t status = response.status();
  // Redirects and other 3xx replies are no success either and go on to be classified.
  if (status >= 200 && status <= 299) co_return std::move(response);

  // Passing `started` along makes the error body share the limit with the headers instead of
  // getting a fresh one.
  errors::Failure failure = co_await non_success_failure(std::move(response), time_limit, started,
                                                         payload, status, dialect);
  if (decision_request) {
    // Overrides the flags but keeps the class and detail. A 401 allows fail-over and counts as
    // rejected, a 404 counts as rejected without fail-over, and a 503 gets neither.
    failure.retryable_same_deployment = false;
    failure.failover_eligible = status == 401;
    failure.decision_provider_rejected =
        status == 400 || status == 401 || status == 403 || status == 404 || status == 422;
  }
  co_return common::unexpected(std::move(failure));
}

}  // namespace upstream
