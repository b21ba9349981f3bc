/*
 * Builds, sends and judges the three provider calls of the explicit cache. Each call derives its
 * URL, copies the rung's headers, adds its own JSON body and races the transfer against a time
 * limit; the reply then passes through one size-limited JSON reader before its members are
 * checked. Failures collapse into empty optionals along the way, except where the caller needs to
 * know how far a request got: creation keeps the HTTP status, and renewal separates a refusal from
 * an unclear result.
 */
#include "waterfall/google_cache/provider/requests.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <cmath>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/ascii.h"
#include "waterfall/google_cache/names.h"

namespace waterfall::google_cache::provider {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using upstream::network::PendingRequest;
using upstream::network::Response;
using upstream::network::UpstreamClient;

namespace {

constexpr std::string_view kStreamSuffix = ":streamGenerateContent";

// The JSON value may hold an integer as signed or unsigned, so both are accepted; a negative
// number, a double such as 5.0 or a missing member gives none.
std::optional<std::uint64_t> json_u64(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Gives null for a non-object as well as for an absent key, so lookups need no type check first.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

std::optional<double> timestamp_member(const boost::json::value& v, std::string_view key) {
  const boost::json::value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return expiry_epoch(m->get_string());
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Runs `op` until `until`; none when the time ran out first (the operation
// is then cancelled, which frees its transfer).
template <class T>
asio::awaitable<std::optional<T>> within(Clock::time_point until, asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  // The timer completes with its error code as a value instead of throwing. Whichever side
  // finishes first cancels the other, and index 1 means that the timer won.
  auto raced = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

using Sent = common::Expected<Response, upstream::network::TransportError>;

// A transport error, a status outside 200 to 299 and an unusable body all give the same empty
// result, since a token count needs no finer reason.
asio::awaitable<std::optional<boost::json::value>> send_for_json(PendingRequest request) {
  Sent sent = co_await std::move(request).send();
  if (!sent || !success(sent->status())) co_return std::nullopt;
  co_return co_await bounded_json(*sent);
}

// Sends the creation request; the status is written to `out` as soon as the
// head arrives, so that it survives a lapse.
asio::awaitable<std::optional<boost::json::value>> send_creation(PendingRequest request,
                                                                 Creation& out) {
  Sent sent = co_await std::move(request).send();
  if (!sent) co_return std::nullopt;
  // `out` is a local of create(), which awaits this coroutine and so outlives it. Writing here,
  // before the body is read, is what keeps the status when the body fails or time runs out.
  out.http_status = sent->status();
  if (!success(sent->status())) co_return std::nullopt;
  co_return co_await bounded_json(*sent);
}

// Status and body are kept apart so that renew_resource can tell no reply head, a refusal and a
// success with an unreadable body from one another.
struct RenewReply {
  std::optional<std::uint16_t> status;
  std::optional<boost::json::value> body;
};

asio::awaitable<RenewReply> send_renewal(PendingRequest request) {
  RenewReply reply;
  Sent sent = co_await std::move(request).send();
  if (!sent) co_return reply;
  reply.status = sent->status();
  if (success(sent->status())) reply.body = co_await bounded_json(*sent);
  co_return reply;
}

// Accepts a creation reply only with a name under the expected prefix, an expiry no later than the
// one asked for, and a positive token count. Any of these missing means no resource at all,
// whereas a bad creation time is merely dropped.
std::optional<Created> read_created(const boost::json::value& body, const CacheEndpoint& bound,
                                    double expires_at) {
  if (!body.is_object()) return std::nullopt;
  const boost::json::value* name = member(body, "name");
  if (name == nullptr || !name->is_string() || !valid_resource(bound.resource_prefix, name->get_string())) {
    return std::nullopt;
  }
  const std::optional<double> expiry = timestamp_member(body, "expireTime");
  // The negated comparisons also refuse a NaN `expires_at`, for which a plain "greater than" test
  // would pass.
  if (!expiry || !(*expiry > 0.0) || !(*expiry <= expires_at)) return std::nullopt;
  const boost::json::value* usage = member(body, "usageMetadata");
  const std::optional<std::uint64_t> tokens =
      usage == nullptr ? std::nullopt : json_u64(member(*usage, "totalTokenCount"));
  if (!tokens || *tokens == 0) return std::nullopt;

  Created created;
  created.name = std::string(name->get_string());
  created.expire_time = std::string(member(body, "expireTime")->get_string());
  created.total_tokens = *tokens;
  if (const std::optional<double> made = timestamp_member(body, "createTime")) {
    const double now = epoch_now();
    // The creation time must lie neither in the future nor after the expiry; the finite check
    // drops it when the clock reads before the epoch.
    if (*made > 0.0 && std::isfinite(now) && *made <= now && *made <= *expiry) {
      created.create_time = std::string(member(body, "createTime")->get_string());
    }
  }
  return created;
}

}  // namespace

std::string_view name(RenewOutcome outcome) {
  switch (outcome) {
    case RenewOutcome::renewed: return "renewed";
    case RenewOutcome::failed: return "failed";
    // Leaves the switch so that a value outside the enumerators also returns "unknown".
    case RenewOutcome::unknown: break;
  }
  return "unknown";
}

void wire_headers(PendingRequest& request,
                  const std::unordered_map<std::string, std::string>& headers) {
  for (const auto& [header, value] : headers) {
    // The callers set their own content type and body, so the rung's values for these would
    // describe a different request.
    if (text::iequals_ascii(header, "content-type") || text::iequals_ascii(header, "content-length") ||
        text::iequals_ascii(header, "idempotency-key")) {
      continue;
    }
    request.header(header, value);
  }
}

asio::awaitable<std::optional<boost::json::value>> bounded_json(Response& response) {
  // A declared length above the limit ends the read before any chunk is fetched. A length that
  // does not parse is ignored, as the running count below enforces the limit anyway.
  if (std::optional<std::string_view> declared = response.header("content-length")) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (ec == std::errc() && end == declared->data() + declared->size() && length > kMaxReplyBytes) {
      co_return std::nullopt;
    }
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return std::nullopt;
    // The outer check is for a read error; an empty inner value marks the end of the body.
    if (!*chunk) break;
    // The body never exceeds the limit, so the subtraction cannot wrap. With 65,000 bytes held, a
    // chunk of 536 is taken and one of 537 is refused.
    if ((*chunk)->size() > kMaxReplyBytes - body.size()) co_return std::nullopt;
    body += **chunk;
  }
  auto parsed = jsonio::parse(body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

asio::awaitable<std::optional<std::uint64_t>> count_tokens(const UpstreamClient& client,
                                                           const deployment_wire::DeploymentWire& rung,
                                                           const boost::json::value& payload,
                                                           Clock::time_point until) {
  std::optional<WebUrl> url = WebUrl::parse(rung.url);
  // Only a streaming URL can be turned into a count URL: a path ending in
  // "/m:streamGenerateContent" becomes "/m:countTokens". Any other path gives no count.
  if (!url || !url->path.ends_with(kStreamSuffix)) co_return std::nullopt;
  url->path.replace(url->path.size() - kStreamSuffix.size(), kStreamSuffix.size(), ":countTokens");
  // The key may be the rung's only credential; "alt" and the rest do not
  // apply to a count.
  url->query = key_query(url->query.value_or(""));
  auto request = client.post(url->serialize());
  if (!request) co_return std::nullopt;
  wire_headers(*request, rung.headers);
  boost::json::object body;
  // Copies only the members that the payload has; generation settings and other keys are left out
  // of the count request.
  for (std::string_view key : {"systemInstruction", "contents", "tools", "toolConfig"}) {
    if (const boost::json::value* v = member(payload, key)) body[key] = *v;
  }
  request->header("content-type", "application/json");
  request->body(jsonio::compact_json(body));
  // The outer optional is empty on a lapse, the inner one on a failed or unusable reply.
  std::optional<std::optional<boost::json::value>> reply =
      co_await within(until, send_for_json(std::move(*request)));
  if (!reply || !*reply) co_return std::nullopt;
  co_return json_u64(member(**reply, "totalTokens"));
}

asio::awaitable<Creation> create(const UpstreamClient& client, const deployment_wire::DeploymentWire& rung,
                                 const CacheEndpoint& bound, const boost::json::value& payload,
                                 double expires_at, Clock::time_point until) {
  Creation out;
  auto request = client.post(bound.url.serialize());
  if (!request) co_return out;
  wire_headers(*request, rung.headers);
  request->header("content-type", "application/json");
  request->body(jsonio::compact_json(payload));
  std::optional<std::optional<boost::json::value>> reply =
      co_await within(until, send_creation(std::move(*request), out));
  // A reply that read_created refuses leaves the resource empty but keeps the status already
  // written to `out`.
  if (reply && *reply) out.created = read_created(**reply, bound, expires_at);
  co_return out;
}

asio::awaitable<Renewal> renew_resource(const UpstreamClient& client,
                                        const deployment_wire::DeploymentWire& rung,
                                        const CacheEndpoint& bound, std::string_view resource_name,
                                        const RenewGrant& grant, double current_expiry,
                                        Clock::time_point deadline) {
  // The grant is checked before anything is sent: its text and number must name exactly the same
  // instant, which must lie more than 5 s and at most an hour ahead. A NaN or infinite number
  // fails too.
  const double now = epoch_now();
  const std::optional<double> granted = expiry_epoch(grant.expire_time);
  const bool valid = valid_resource(bound.resource_prefix, resource_name) &&
                     std::isfinite(grant.expires_at) && grant.expires_at > now + 5.0 &&
                     grant.expires_at <= now + 3600.0 && granted && *granted == grant.expires_at;
  const Clock::time_point started = Clock::now();
  Clock::duration limit = Clock::duration::zero();
  if (deadline > started) {
    // With 10 s left the limit is 2 s, with 3 s left it is 1 s, and with 1.5 s left it is zero, so
    // no request is made.
    limit = std::min<Clock::duration>(std::chrono::seconds(2),
                                      std::max<Clock::duration>(deadline - started - std::chrono::seconds(2),
                                                                Clock::duration::zero()));
  }
  Renewal failed{RenewOutcome::failed, std::nullopt};
  if (!valid || limit <= Clock::duration::zero()) co_return failed;

  WebUrl url = bound.resource_url(resource_name);
  url.query = url.query ? *url.query + "&updateMask=expireTime" : "updateMask=expireTime";
  auto request = client.patch(url.serialize());
  if (!request) co_return failed;
  wire_headers(*request, rung.headers);
  request->header("content-type", "application/json");
  boost::json::object body;
  body["expireTime"] = grant.expire_time;
  request->body(jsonio::compact_json(body));

  std::optional<RenewReply> reply = co_await within(started + limit, send_renewal(std::move(*request)));
  Renewal unknown{RenewOutcome::unknown, std::nullopt};
  // No status means a lapse or a transport error; the provider may still have applied the change,
  // so the outcome is unknown rather than failed.
  if (!reply || !reply->status) co_return unknown;
  const std::uint16_t status = *reply->status;
  // A 4xx is a definite refusal. Other statuses outside 2xx, and a 2xx without a readable body,
  // leave open whether the expiry moved.
  if (status >= 400 && status <= 499) co_return failed;
  if (!success(status) || !reply->body) co_return unknown;
  const std::optional<double> renewed = timestamp_member(*reply->body, "expireTime");
  // The new expiry must be after now, later than the previous one and no later than the grant. A
  // NaN `current_expiry` means there is nothing to compare with, so that one test is skipped.
  if (!renewed || !(*renewed > now) || !(std::isnan(current_expiry) || *renewed > current_expiry) ||
      !(*renewed <= grant.expires_at)) {
    co_return unknown;
  }
  co_return Renewal{RenewOutcome::renewed,
                    std::string(member(*reply->body, "expireTime")->get_string())};
}

}  // namespace waterfall::google_cache::provider
