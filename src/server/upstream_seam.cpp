#include "server/upstream_seam.h"

#include "upstream/network/client.h"

namespace server {

common::Expected<std::shared_ptr<const upstream::network::UpstreamClient>, std::string>
build_upstream_client(std::vector<boost::asio::any_io_executor> loops,
                      boost::asio::any_io_executor blocking, const UpstreamSettings& settings) {
  // The client keeps at most 64 idle connections in all, never follows redirects
  // and never retries by itself; with `public_upstreams_only` it takes
  // HTTPS only, no proxies and the public-address resolver.
  upstream::network::ClientSettings s;
  s.connect_timeout_seconds = std::chrono::duration<double>(settings.connect_timeout).count();
  s.public_upstreams_only = settings.public_upstreams_only;
  s.blocking = std::move(blocking);
  auto client = upstream::network::UpstreamClient::build(std::move(loops), std::move(s));
  if (!client) return common::unexpected(std::move(client).error());
  return std::shared_ptr<const upstream::network::UpstreamClient>(
      std::make_shared<upstream::network::UpstreamClient>(std::move(*client)));
}

}  // namespace server
