#pragma once
// Host-name resolution for the upstream client. The system lookup blocks, so
// it runs on a blocking executor and the awaiting task is free meanwhile;
// `PublicResolver` refuses a name unless every address it has is public.

#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/expected.h"

namespace upstream::network {

struct ResolveError {
  std::error_code code;
  std::string message;
};

using Addresses = std::vector<boost::asio::ip::address>;
using ResolveResult = common::Expected<Addresses, ResolveError>;

inline constexpr std::string_view kPublicDnsMessage =
    "provider DNS must resolve only to public addresses";

// A small process-wide pool for blocking lookups, for clients built without
// an executor of the run time's own.
boost::asio::any_io_executor default_blocking_executor();

class SystemResolver {
 public:
  explicit SystemResolver(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  // Every address of the name, in the order the system returned them; an IP
  // literal is answered at once. A cancelled wait leaves the lookup to finish
  // on its own and drops its answer.
  boost::asio::awaitable<ResolveResult> resolve(std::string host) const;

 private:
  boost::asio::any_io_executor blocking_;
};

class PublicResolver {
 public:
  explicit PublicResolver(SystemResolver inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<ResolveResult> resolve(std::string host) const;

  // The judgement alone: an inner error passes through; no address, or any
  // address that is not public, refuses the whole name.
  static ResolveResult judge(ResolveResult inner);

 private:
  SystemResolver inner_;
};

}  // namespace upstream::network
