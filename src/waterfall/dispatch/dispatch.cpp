/*
 * Produces the headers for one attempt. A rung without a fixed body sends its own headers
 * unchanged; otherwise the host signs the request id, URL and body over the bridge, and its
 * headers are laid over the rung's. A failed call and an unusable reply both end in the same
 * signing failure, so no partly signed set is returned.
 */
#include "waterfall/dispatch/dispatch.h"

#include <boost/json/object.hpp>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "text/ascii.h"

namespace waterfall::dispatch {

std::string sign_argument(std::string_view request_id, std::string_view url, std::string_view body) {
  boost::json::object o;
  o["request_id"] = request_id;
  o["url"] = url;
  o["body"] = body;
  return jsonio::compact_json(o);
}

// Works on its own copy, so a rejected reply leaves the rung's headers as they were. An empty
// "headers" object is accepted and changes nothing.
std::optional<Headers> merge_signed(Headers headers, std::string_view answer) {
  // The attempt fails as a signing failure either way; the line tells the
  // operator that the host's reply, not the provider, was at fault.
  auto broken = [](std::string_view reason, std::string_view member) {
    diag::wire_contract_failed("sign_dispatch", reason, member);
    return std::nullopt;
  };
  jsonio::Result<boost::json::value> parsed = jsonio::parse(answer);
  if (!parsed) {
    diag::wire_contract_failed("sign_dispatch", parsed.error());
    return std::nullopt;
  }
  if (!parsed->is_object()) return broken("not an object", {});
  const boost::json::value* signed_headers = parsed->as_object().if_contains("headers");
  if (signed_headers == nullptr || !signed_headers->is_object()) return broken("missing or not an object", "headers");
  // All values are checked before the first merge, so `as_string` below meets only strings.
  for (const auto& member : signed_headers->as_object()) {
    if (!member.value().is_string()) return broken("a header value that is not a string", "headers");
  }
  for (const auto& member : signed_headers->as_object()) {
    // Two spellings of one name would both reach the provider.
    std::erase_if(headers, [&](const auto& h) { return text::iequals_ascii(h.first, member.key()); });
    // `emplace` does not overwrite, so the erase has to come first. A rung's "authorization" gives
    // way to a signed "Authorization", and of two spellings within the reply the later one stays.
    headers.emplace(std::string(member.key()), std::string(member.value().as_string()));
  }
  return headers;
}

errors::Failure signing_failed() {
  return errors::Failure::make(errors::FailureClass::provider_authentication, "provider dispatch signing failed");
}

boost::asio::awaitable<std::variant<Headers, errors::Failure>> dispatch_headers(const AttemptContext& context,
                                                                              const deployment_wire::DeploymentWire& rung) {
  if (!rung.upstream_body) co_return rung.headers;
  // The argument is a temporary that lives until the awaited call completes, as both belong to one
  // full expression.
  bridge::CallResult answer = co_await context.bridge->call(
      "sign_dispatch", sign_argument(context.request_id, rung.url, *rung.upstream_body));
  if (!answer) co_return signing_failed();
  std::optional<Headers> merged = merge_signed(rung.headers, *answer);
  if (!merged) co_return signing_failed();
  co_return std::move(*merged);
}

}  // namespace waterfall::dispatch
