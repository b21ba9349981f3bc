#include "server/upstream_seam.h"

namespace server {

common::Expected<std::shared_ptr<const upstream::network::UpstreamClient>, std::string>
build_upstream_client(const UpstreamSettings&) {
  // SEAM(upstream): build `upstream::network::UpstreamClient` here once the
  // client lands (64 idle connections per host, the connect timeout, no
  // redirects, no client retries; with `public_upstreams_only`: HTTPS only,
  // no proxies, the public-address resolver). No route uses it yet.
  return std::shared_ptr<const upstream::network::UpstreamClient>();
}

}  // namespace server
