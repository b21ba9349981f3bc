/*
 * Turns a rung's streaming URL into the URL and resource prefix of its cached-content collection,
 * and checks what the control plane sends against them. cache_endpoint parses the URL, picks the
 * service from the host and lets one of two derivations rewrite the path and query; a mismatch on
 * the way yields no endpoint. bind_resource_prefix then swaps in the control plane's prefix, and
 * valid_create compares a creation order with the endpoint's URL.
 */
#include "waterfall/google_cache/endpoint.h"

#include <cmath>
#include <vector>

#include "waterfall/google_cache/failures.h"
#include "waterfall/google_cache/names.h"

namespace waterfall::google_cache {

namespace {

constexpr std::string_view kStreamSuffix = ":streamGenerateContent";

// Keeps empty pieces, so "a//b" gives "a", "", "b" and a trailing separator gives a last empty
// piece; the exact segment counts checked by the callers depend on that. The pieces are views into
// the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t end = text.find(sep, i);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
}

bool regional_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

enum class Service { gemini_api, vertex };

std::optional<Service> service_of(std::string_view host) {
  if (host == kGeminiApiHost) return Service::gemini_api;
  if (host == kVertexGlobalHost || host == kVertexUsHost || host == kVertexEuHost) {
    return Service::vertex;
  }
  const std::string regional_suffix = "-" + std::string(kVertexGlobalHost);
  // The strict size comparison leaves at least one character for the region:
  // "europe-west1-aiplatform.googleapis.com" passes with the label "europe-west1", a bare
  // "-aiplatform.googleapis.com" does not.
  if (host.size() > regional_suffix.size() && host.ends_with(regional_suffix) &&
      regional_label(host.substr(0, host.size() - regional_suffix.size()))) {
    return Service::vertex;
  }
  return std::nullopt;
}

std::string vertex_host(std::string_view location) {
  if (location == "us") return std::string(kVertexUsHost);
  if (location == "eu") return std::string(kVertexEuHost);
  if (location == "global") return std::string(kVertexGlobalHost);
  return std::string(location) + "-" + std::string(kVertexGlobalHost);
}

bool model_segment(std::string_view segment) {
  return segment.ends_with(kStreamSuffix) &&
         identifier(segment.substr(0, segment.size() - kStreamSuffix.size()));
}

bool project_number(std::string_view s) {
  // Without leading zeros a project number has a single spelling, so it can be compared as text.
  if (s.empty() || s.size() > 20 || s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool gemini_api_endpoint(WebUrl& url, const std::vector<std::string_view>& segments,
                         std::string& prefix) {
  if (segments.size() != 3 || (segments[0] != "v1" && segments[0] != "v1beta") ||
      segments[1] != "models" || !model_segment(segments[2])) {
    return false;
  }
  std::optional<std::string> key;
  bool alt = false;
  // Accepts at most one non-empty key and one alt=sse; a repeated or different parameter refuses
  // the whole URL. A URL without a key still passes and ends up with no query.
  for (auto& [name, value] : form_pairs(url.query.value_or(""))) {
    if (name == "key" && !value.empty() && !key) {
      key = value;
    } else if (name == "alt" && value == "sse" && !alt) {
      alt = true;
    } else {
      return false;
    }
  }
  url.path = "/" + std::string(segments[0]) + "/cachedContents";
  url.query = key_query(url.query.value_or(""));
  prefix = kGeminiApiPrefix;
  return true;
}

bool vertex_endpoint(WebUrl& url, const std::vector<std::string_view>& segments,
                     std::string& prefix) {
  if (segments.size() != 9 || (segments[0] != "v1" && segments[0] != "v1beta1") ||
      segments[1] != "projects" || !identifier(segments[2]) || segments[3] != "locations" ||
      !identifier(segments[4]) || segments[5] != "publishers" || segments[6] != "google" ||
      segments[7] != "models" || !model_segment(segments[8])) {
    return false;
  }
  // The location in the path and the host must agree: "us" on the global host is refused, and so
  // is "europe-west1" on another region's host.
  if (url.host != vertex_host(segments[4])) return false;
  const FormPairs pairs = form_pairs(url.query.value_or(""));
  if (!pairs.empty() && !(pairs.size() == 1 && pairs[0].first == "alt" && pairs[0].second == "sse")) {
    return false;
  }
  prefix = "projects/" + std::string(segments[2]) + "/locations/" + std::string(segments[4]) +
           "/cachedContents/";
  // The prefix ends in a slash that the collection path must not have, so it is cut off here.
  url.path = "/" + std::string(segments[0]) + "/" + prefix.substr(0, prefix.size() - 1);
  url.query.reset();
  return true;
}

}  // namespace

std::optional<std::string> key_query(std::string_view query) {
  for (const auto& [name, value] : form_pairs(query)) {
    if (name == "key" && !value.empty()) return "key=" + form_encode(value);
  }
  return std::nullopt;
}

WebUrl CacheEndpoint::resource_url(std::string_view name) const {
  WebUrl out = url;
  const std::string_view path = url.path;
  const std::size_t end = path.find('/', 1);
  // For "/v1beta/cachedContents" the next slash is at 7, so the six characters from 1 give
  // "v1beta". The view points into this endpoint's path, not into the copy that is overwritten
  // below.
  const std::string_view version = path.substr(1, end == std::string_view::npos ? path.npos : end - 1);
  out.path = "/" + std::string(version) + "/" + std::string(name);
  return out;
}

std::optional<CacheEndpoint> cache_endpoint(std::string_view rung_url) {
  std::optional<WebUrl> url = WebUrl::parse(rung_url);
  if (!url || !url->user.empty() || (url->password && !url->password->empty()) || url->fragment) {
    return std::nullopt;
  }
  if (url->scheme != "https" || url->effective_port() != 443) return std::nullopt;
  const std::optional<Service> service = service_of(url->host);
  if (!service || !url->path.starts_with('/')) return std::nullopt;
  const std::vector<std::string_view> segments = split(std::string_view(url->path).substr(1), '/');
  // The segments are views into the path of url, so the derivation gets a copy to overwrite;
  // rewriting url itself could leave them dangling.
  CacheEndpoint endpoint{*url, {}};
  const bool derived = *service == Service::gemini_api
                           ? gemini_api_endpoint(endpoint.url, segments, endpoint.resource_prefix)
                           : vertex_endpoint(endpoint.url, segments, endpoint.resource_prefix);
  if (!derived) return std::nullopt;
  return endpoint;
}

common::Expected<CacheEndpoint, errors::Failure> bind_resource_prefix(const CacheEndpoint& endpoint,
                                                                      std::string_view prefix) {
  if (endpoint.gemini_api()) {
    if (prefix != kGeminiApiPrefix) return common::unexpected(internal());
    return endpoint;
  }
  const std::vector<std::string_view> own = split(endpoint.resource_prefix, '/');
  const std::vector<std::string_view> given = split(prefix, '/');
  // "projects/p/locations/l/cachedContents/" splits into six pieces, the last one empty because of
  // the closing slash.
  if (own.size() != 6 || given.size() != 6) return common::unexpected(internal());
  if (given[0] != "projects" || !project_number(given[1]) || given[2] != "locations" ||
      given[3] != own[3] || given[4] != "cachedContents" || !given[5].empty()) {
    return common::unexpected(internal());
  }
  // A project written as its number must be that number; one written as an
  // id may carry any number.
  if (all_digits(own[1]) && own[1] != given[1]) return common::unexpected(internal());
  // Only the prefix is replaced: the URL keeps the project as the rung wrote it, while the prefix
  // takes the control plane's spelling.
  CacheEndpoint bound = endpoint;
  bound.resource_prefix = std::string(prefix);
  return bound;
}

bool valid_create(const WebUrl& endpoint_url, std::string_view creation_url,
                  const boost::json::value& payload, double expires_at) {
  const double now = epoch_now();
  if (!std::isfinite(expires_at) || !(expires_at > now + 5.0) || !(expires_at <= now + 300.0)) {
    return false;
  }
  std::optional<WebUrl> creation = WebUrl::parse(creation_url);
  if (!creation) return false;
  // The queries are compared as parsed pairs and the endpoint's query is then copied in, so the
  // serialized comparison below is left to check the rest of the URL.
  if (form_pairs(creation->query.value_or("")) != form_pairs(endpoint_url.query.value_or(""))) {
    return false;
  }
  creation->query = endpoint_url.query;
  if (creation->serialize() != endpoint_url.serialize()) return false;
  if (!payload.is_object()) return false;
  const boost::json::object& body = payload.get_object();
  if (body.contains("ttl")) return false;
  const boost::json::value* expire_time = body.if_contains("expireTime");
  if (expire_time == nullptr || !expire_time->is_string()) return false;
  const std::optional<double> expiry = expiry_epoch(expire_time->get_string());
  // There is no tolerance: the payload's time must parse to exactly the number in expires_at.
  return expiry && *expiry == expires_at;
}

}  // namespace waterfall::google_cache
