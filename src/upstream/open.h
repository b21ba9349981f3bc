#pragma once
// Opening one upstream request: build the POST for a deployment, send it,
// wait a bounded time for the response head, and hand back either the
// streaming response (its body unread) or a classified failure. Nothing here
// retries; the flags of the failure tell the attempt ladder what it may do.
//
// Arguments passed by reference are borrowed until the returned awaitable
// completes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "dialects/dialect.h"
#include "errors/failure.h"
#include "jsonio/budget.h"
#include "upstream/network/client.h"

namespace upstream {

using OpenResult = common::Expected<network::Response, errors::Failure>;
using HeaderMap = std::unordered_map<std::string, std::string>;
using TimeLimit = std::chrono::steady_clock::duration;

// The head-timeout failure: class timeout, fail-over allowed.
errors::Failure head_timeout_failure();
// A send error other than a timeout: class transport, retryable on the same
// deployment and fail-over allowed, with the "open" transport detail.
errors::Failure open_transport_failure(const network::TransportError& error);

// The common entry: a decision request exactly for the quillet_velmora dialect.
boost::asio::awaitable<OpenResult> open_stream(TimeLimit time_limit,
                                               const network::UpstreamClient& client,
                                               std::string_view url, const HeaderMap& headers,
                                               std::string_view idempotency_key,
                                               const boost::json::value& payload,
                                               std::optional<std::string_view> raw_body,
                                               dialects::Dialect dialect);

// The bytes a request sends, written before it is opened.
struct WrittenBody {
  std::string bytes;
  // The payload's compact JSON, sent with a JSON content type unless the
  // headers name one (a rung's raw body goes with the headers' own).
  bool json = true;
};
// The body `open_upstream` sends: the raw body byte for byte, else the
// payload's compact JSON, each in room of exactly its size.
WrittenBody written_body(const boost::json::value& payload, std::optional<std::string_view> raw_body);

// The body of a request to a deployment, its room charged to `sent` first:
// measured and written in one job, off the loop for a large payload (one
// that carries a client's large body); none when the charge was refused or
// the writing failed.
boost::asio::awaitable<std::optional<WrittenBody>> write_body(const boost::json::value& payload,
                                                              std::optional<std::string_view> raw_body,
                                                              jsonio::Claim& sent);

// `open_stream` with its body written already (by `write_body`).
boost::asio::awaitable<OpenResult> open_written(TimeLimit time_limit, const network::UpstreamClient& client,
                                                std::string_view url, const HeaderMap& headers,
                                                std::string_view idempotency_key,
                                                const boost::json::value& payload, WrittenBody body,
                                                dialects::Dialect dialect);

// Assembles and sends the request, then awaits `classify_open`. Every header
// named "idempotency-key" (any letter case) is dropped and, except for the
// quillet_velmora dialect, exactly one `Idempotency-Key` with the given key
// is sent. A raw body goes out byte for byte; otherwise the payload as compact
// JSON with a JSON content type unless the headers name one.
boost::asio::awaitable<OpenResult> open_upstream(
    TimeLimit time_limit, const network::UpstreamClient& client, std::string_view url,
    const HeaderMap& headers, std::string_view idempotency_key, const boost::json::value& payload,
    std::optional<std::string_view> raw_body, bool decision_request, dialects::Dialect dialect);

// Decision routes: the decision-request flag set, the payload written
// already (`write_body`).
boost::asio::awaitable<OpenResult> open_decision_stream(TimeLimit time_limit,
                                                        const network::UpstreamClient& client,
                                                        std::string_view url,
                                                        const HeaderMap& headers,
                                                        std::string_view idempotency_key,
                                                        const boost::json::value& payload, WrittenBody body,
                                                        dialects::Dialect dialect);

// Audio uploads: the rung's headers less any content type or idempotency key,
// the key for every dialect, the route's content type and bytes.
boost::asio::awaitable<OpenResult> open_upload(TimeLimit time_limit,
                                               const network::UpstreamClient& client,
                                               std::string_view url, const HeaderMap& headers,
                                               std::string_view idempotency_key,
                                               std::string_view content_type, std::string bytes);

// Waits for the head of a request built with `UpstreamClient::post`: the time
// limit counts from the first wait; a 2xx response is handed back unread,
// any other status goes to `non_success_failure`. For a decision request
// three flags of that failure are then replaced.
boost::asio::awaitable<OpenResult> classify_open(network::PendingRequest request,
                                                 TimeLimit time_limit,
                                                 const boost::json::value& payload,
                                                 bool decision_request, dialects::Dialect dialect);

}  // namespace upstream
