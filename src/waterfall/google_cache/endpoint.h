#pragma once
// The cached-content collection of a Gemini rung: derived from the rung's
// streaming URL (Gemini API or Vertex AI), bound to the resource prefix the
// control plane names, and the check of a creation order against it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "waterfall/google_cache/web_url.h"

namespace waterfall::google_cache {

inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kVertexGlobalHost = "aiplatform.googleapis.com";
inline constexpr std::string_view kVertexUsHost = "aiplatform.us.rep.googleapis.com";
inline constexpr std::string_view kVertexEuHost = "aiplatform.eu.rep.googleapis.com";
inline constexpr std::string_view kGeminiApiPrefix = "cachedContents/";

struct CacheEndpoint {
  // The collection URL: the rung's scheme, host and port, the collection
  // path, and for the Gemini API the rung's "key" parameter.
  WebUrl url;
  // "cachedContents/" for the Gemini API; "projects/<p>/locations/<l>/
  // cachedContents/" for Vertex AI.
  std::string resource_prefix;

  bool gemini_api() const { return resource_prefix == kGeminiApiPrefix; }
  // The URL of one resource of the collection ("/<version>/<name>"), with
  // the endpoint's query.
  WebUrl resource_url(std::string_view name) const;
};

// The query that carries only the first non-empty "key" pair of `query`
// (the Gemini API key), form-encoded; none when there is no such pair.
std::optional<std::string> key_query(std::string_view query);

// None when the rung cannot use an explicit cache.
std::optional<CacheEndpoint> cache_endpoint(std::string_view rung_url);
// The endpoint with the control plane's prefix, or the internal failure when
// the prefix does not belong to it.
common::Expected<CacheEndpoint, errors::Failure> bind_resource_prefix(const CacheEndpoint& endpoint,
                                                                      std::string_view prefix);
// Whether a creation order fits the endpoint: expiry 5 to 300 s ahead, the
// creation URL equal to the endpoint's, and a payload with a matching
// "expireTime" and no "ttl".
bool valid_create(const WebUrl& endpoint_url, std::string_view creation_url,
                  const boost::json::value& payload, double expires_at);

}  // namespace waterfall::google_cache
