#pragma once
// Start-up builds the outbound HTTPS client for provider calls with these
// settings; the application state keeps it.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/expected.h"
#include "server/config.h"

namespace upstream::network {
class UpstreamClient;
}  // namespace upstream::network

namespace server {

struct UpstreamSettings {
  Duration connect_timeout{};
  bool public_upstreams_only = false;
};

// The client, with one engine per loop given, or the client's error text
// (start-up then fails with "upstream client construction failed: " and
// that text).
common::Expected<std::shared_ptr<const upstream::network::UpstreamClient>, std::string>
build_upstream_client(std::vector<boost::asio::any_io_executor> loops,
                      boost::asio::any_io_executor blocking, const UpstreamSettings& settings);

}  // namespace server
