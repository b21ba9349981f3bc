#include "route_batches/batches.h"

#include <chrono>
#include <functional>
#include <utility>
#include <variant>

#include "bridge/bridge.h"
#include "common/base64.h"
#include "diag/diag.h"
#include "jsonio/access.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "respond/control_plane.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "route_batches/query.h"
#include "runtime/blocking.h"
#include "server/http/router.h"

namespace route_batches {

namespace asio = boost::asio;
namespace json = boost::json;
using server::http::Response;
using Clock = std::chrono::steady_clock;

namespace {

// Base64 texts longer than this are decoded on the blocking pool.
constexpr std::size_t kInlineDecodeLimit = 64 * 1024;

Response internal_error() { return respond::error_response(errors::PublicError::internal_error()); }

errors::PublicError at_capacity() {
  return errors::PublicError::make(429, "unavailable_route",
                                   "The gateway is at capacity; retry the batch request shortly.", "api_error");
}

// A call for the request, awaited until the host answers: these methods
// create and cancel things and have no abandon, so a deadline here would
// tell the client a call failed that the host then completed (and the
// client's retry would repeat it). Only a departing client ends the wait.
asio::awaitable<bridge::CallResult> call(const server::AppState& state, const char* method, std::string argument) {
  co_return co_await state.bridge->call(method, std::move(argument));
}

// An integer status written without fraction or exponent.
std::optional<std::int64_t> integer_status(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= 999) return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

struct Keyed {
  runtime::Permit permit;
  json::object payload;
};

// The permit, then {"bearer_key", `param`: the path parameter}.
asio::awaitable<common::Expected<Keyed, Response>> keyed_request(const server::AppState& state,
                                                                 const server::http::Request& request,
                                                                 const char* param) {
  auto permit = co_await acquire_batch_permit(state);
  if (!permit) co_return common::unexpected(respond::error_response(permit.error()));
  auto payload = keyed_payload(request.headers);
  if (!payload) co_return common::unexpected(respond::error_response(payload.error()));
  const std::string* value = request.param(param);
  (*payload)[param] = value != nullptr ? *value : std::string();
  co_return Keyed{std::move(*permit), std::move(*payload)};
}

asio::awaitable<Response> keyed_call(const server::AppState& state, const server::http::Request& request,
                                     const char* param, const char* method) {
  auto keyed = co_await keyed_request(state, request, param);
  if (!keyed) co_return std::move(keyed).error();
  co_return co_await plane_call(state, method, keyed->payload);
}

}  // namespace

asio::awaitable<common::Expected<runtime::Permit, errors::PublicError>> acquire_batch_permit(
    const server::AppState& state) {
  const Clock::time_point deadline = Clock::now() + state.request_timeout;
  std::optional<runtime::Permit> permit = co_await respond::request_permit_before(state, deadline);
  // A closed semaphore hands out empty permits; these routes answer that as
  // they answer a full one.
  if (!permit || !permit->held()) co_return common::unexpected(at_capacity());
  co_return std::move(*permit);
}

common::Expected<json::object, errors::PublicError> keyed_payload(const server::http::Headers& headers) {
  auto key = respond::bearer_key(headers);
  if (!key) return common::unexpected(std::move(key).error());
  json::object payload;
  payload["bearer_key"] = *key;
  return payload;
}

asio::awaitable<common::Expected<std::string, errors::PublicError>> pre_authenticate(
    const server::AppState& state, const server::http::Headers& headers) {
  auto key = respond::bearer_key(headers);
  if (!key) co_return common::unexpected(std::move(key).error());
  auto accepted = co_await call(state, "authenticate", respond::key_argument(*key));
  if (!accepted) co_return common::unexpected(std::move(accepted).error());
  co_return std::move(*key);
}

asio::awaitable<Response> plane_call(const server::AppState& state, const char* method, const json::object& payload) {
  std::string text = jsonio::compact_json(payload);
  co_return co_await plane_call(state, method, std::move(text));
}

asio::awaitable<Response> plane_call(const server::AppState& state, const char* method, std::string payload) {
  auto reply = co_await call(state, method, std::move(payload));
  if (!reply) co_return respond::error_response(reply.error());
  co_return envelope_response(method, *reply);
}

namespace {

// A host's envelope as read from its text: the status as a value, the body
// as the text the host wrote, relayed without a tree.
struct Envelope {
  json::value status;
  std::optional<std::string_view> body;
};

// The envelope of `reply`; none, its line written, when the reply is not
// one JSON object.
std::optional<Envelope> read_envelope(std::string_view method, std::string_view reply) {
  auto kind = jsonio::validate(reply);
  if (!kind) {
    diag::wire_contract_failed(method, kind.error());
    return std::nullopt;
  }
  if (*kind != jsonio::Kind::Object) {
    diag::wire_contract_failed(method, "not an object");
    return std::nullopt;
  }
  auto read = jsonio::read_text<Envelope>(reply, [&](jsonio::Reader& r, Envelope& e) {
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
      if (key == "status") {
        e.status = r.read_value();
      } else if (key == "body") {
        (void)r.peek();
        const std::size_t start = r.offset();
        r.skip();
        e.body = reply.substr(start, r.offset() - start);
      } else {
        r.skip();
      }
    }
  });
  if (!read) {
    diag::wire_contract_failed(method, read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

// The answer of an envelope. Every fault of the host's reply (not an
// object, a status no response can carry, no body) is the gateway's 500,
// never the host's body under a status it did not mean, and leaves its line
// naming the member. The body goes out as the host wrote it, compacted.
Response envelope_of(std::string_view method, const Envelope& reply) {
  std::optional<std::int64_t> status = integer_status(&reply.status);
  // An informational status ends no exchange, so it cannot answer one.
  if (!status || *status < 200 || *status > 999) {
    diag::wire_contract_failed(method, "missing or not a status a response can carry", "status");
    return internal_error();
  }
  const auto answer = static_cast<std::uint16_t>(*status);
  // These two statuses carry no body by definition, so none is asked for.
  const bool bodiless = answer == 204 || answer == 304;
  if (!reply.body && !bodiless) {
    diag::wire_contract_failed(method, "missing", "body");
    return internal_error();
  }
  std::string body;
  if (reply.body && !bodiless) {
    auto written = respond::relayed_json(method, *reply.body);
    if (!written) return respond::error_response(written.error());
    body = std::move(*written);
  }
  return respond::json_text_response(answer, std::move(body));
}

}  // namespace

Response envelope_response(std::string_view method, std::string_view reply) {
  std::optional<Envelope> envelope = read_envelope(method, reply);
  if (!envelope) return internal_error();
  return envelope_of(method, *envelope);
}

asio::awaitable<Response> content_response(std::string reply) {
  constexpr std::string_view kMethod = "file_content";
  std::optional<Envelope> envelope = read_envelope(kMethod, reply);
  if (!envelope) co_return internal_error();
  if (integer_status(&envelope->status) != 200) co_return envelope_of(kMethod, *envelope);
  // A download that comes back empty because the host left its content out
  // would be a failure reported as success: only a string counts, and the
  // empty string is the empty file. Only the content is read from the body.
  std::optional<json::object> body;
  if (envelope->body) {
    auto kept = jsonio::parse_members(*envelope->body, {"content_b64"});
    if (kept) body = std::move(*kept);
  }
  std::string().swap(reply);
  if (!body) {
    diag::wire_contract_failed(kMethod, "missing or not an object", "body");
    co_return internal_error();
  }
  std::optional<std::string_view> encoded = jsonio::string_member(*body, "content_b64");
  if (!encoded) {
    diag::wire_contract_failed(kMethod, "missing or not a string", "body.content_b64");
    co_return internal_error();
  }
  std::optional<std::string> bytes;
  if (encoded->size() <= kInlineDecodeLimit) {
    bytes = common::base64_decode_strict(*encoded);
  } else {
    std::function<void()> decode = [&] { bytes = common::base64_decode_strict(*encoded); };
    co_await runtime::run_blocking(std::move(decode));
  }
  if (!bytes) {
    diag::wire_contract_failed(kMethod, "not strict base64", "body.content_b64");
    co_return internal_error();
  }
  Response r;
  r.headers.push_back({"content-type", "application/jsonl"});
  r.body = std::move(*bytes);
  co_return r;
}

asio::awaitable<Response> batches_list(server::AppState state, server::http::Request& request) {
  auto query = read_batch_list_query(request.query);
  if (!query) co_return server::http::plain_text_rejection("Failed to deserialize query string: " + query.error());
  auto permit = co_await acquire_batch_permit(state);
  if (!permit) co_return respond::error_response(permit.error());
  auto payload = keyed_payload(request.headers);
  if (!payload) co_return respond::error_response(payload.error());
  if (query->limit) (*payload)["limit"] = *query->limit;
  if (query->after) (*payload)["after"] = *query->after;
  co_return co_await plane_call(state, "batch_list", *payload);
}

asio::awaitable<Response> batches_create(server::AppState state, server::http::Request& request) {
  auto permit = co_await acquire_batch_permit(state);
  if (!permit) co_return respond::error_response(permit.error());
  auto key = co_await pre_authenticate(state, request.headers);
  if (!key) co_return respond::error_response(key.error());
  auto body = co_await respond::read_body(request);
  if (!body) co_return respond::error_response(body.error());
  // A lone surrogate escape is named where it stands, as on every route
  // that hands a body on; only then is the body read as an object. Only the
  // members the route keeps are built, charged beside the body; the rest of
  // the body is checked and skipped, in one job, off the loop for a large
  // body.
  respond::RequestBudget budget(request.body);
  jsonio::Claim kept_claim(&budget);
  std::optional<errors::PublicError> refused;
  std::optional<jsonio::Error> wide;
  std::optional<jsonio::Result<json::object>> kept;
  co_await runtime::run_over(body->size(), [&] {
    refused = respond::text_body_refusal(*body);
    if (refused) return;
    wide = jsonio::find_wide_integer(*body);
    if (!wide) {
      kept = jsonio::parse_members(*body, {"input_file_id", "endpoint", "metadata"},
                                   jsonio::ParseOptions{.claim = &kept_claim});
    }
  });
  if (refused) co_return respond::error_response(*refused);
  if (wide) co_return respond::error_response(errors::PublicError::wide_integer(*wide));
  if (!kept) co_return respond::error_response(respond::over_budget_error());
  if (!*kept) {
    if (kept->error().over_budget) co_return respond::error_response(respond::over_budget_error());
    co_return respond::error_response(errors::PublicError::make(
        400, "invalid_request", "The request body must be a JSON object.", "invalid_request_error"));
  }
  std::string().swap(*body);
  // A value from the start: an object handed to the writer would be copied
  // into one.
  json::value payload = json::object();
  payload.get_object()["bearer_key"] = *key;
  for (std::string_view name : {"input_file_id", "endpoint", "metadata"}) {
    if (json::value* v = (*kept)->if_contains(name)) payload.get_object()[name] = std::move(*v);
  }
  jsonio::Claim argument_claim(&budget);
  if (!argument_claim.cover(jsonio::string_bytes(jsonio::compact_json_size(payload)))) {
    co_return respond::error_response(respond::over_budget_error());
  }
  co_return co_await plane_call(state, "batch_create", jsonio::compact_json(payload));
}

asio::awaitable<Response> batches_retrieve(server::AppState state, server::http::Request& request) {
  co_return co_await keyed_call(state, request, "batch_id", "batch_retrieve");
}

asio::awaitable<Response> batches_cancel(server::AppState state, server::http::Request& request) {
  co_return co_await keyed_call(state, request, "batch_id", "batch_cancel");
}

asio::awaitable<Response> files_retrieve(server::AppState state, server::http::Request& request) {
  co_return co_await keyed_call(state, request, "file_id", "file_retrieve");
}

asio::awaitable<Response> files_content(server::AppState state, server::http::Request& request) {
  auto keyed = co_await keyed_request(state, request, "file_id");
  if (!keyed) co_return std::move(keyed).error();
  auto reply = co_await call(state, "file_content", jsonio::compact_json(keyed->payload));
  if (!reply) co_return respond::error_response(reply.error());
  co_return co_await content_response(std::move(*reply));
}

}  // namespace route_batches
