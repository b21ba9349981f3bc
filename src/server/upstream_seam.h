#pragma once
// Where start-up builds the outbound HTTPS client for provider calls. The
// client itself lives in src/upstream/; the server only asks for one with
// these settings and keeps it in the application state.

#include <cstddef>
#include <memory>
#include <string>

#include "common/expected.h"
#include "server/config.h"

namespace upstream::network {
class UpstreamClient;
}  // namespace upstream::network

namespace server {

struct UpstreamSettings {
  Duration connect_timeout{};
  bool public_upstreams_only = false;
  std::size_t max_idle_per_host = 64;
};

// The client, or the client's error text (start-up then fails with
// "upstream client construction failed: " and that text).
common::Expected<std::shared_ptr<const upstream::network::UpstreamClient>, std::string>
build_upstream_client(const UpstreamSettings& settings);

}  // namespace server
