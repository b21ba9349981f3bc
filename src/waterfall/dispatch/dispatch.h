#pragma once
// The headers one attempt sends: the rung's own, plus what the control plane
// signs for a rung with a fixed request body.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/failure.h"
#include "waterfall/records.h"

namespace waterfall::dispatch {

using Headers = std::unordered_map<std::string, std::string>;

std::string sign_argument(std::string_view request_id, std::string_view url, std::string_view body);

// The "sign_dispatch" answer merged into `headers`: every signed header
// replaces the rung's headers of the same name in any ASCII case. None, with
// a "wire_contract_failed" line naming the member, when the answer has no
// object of strings under "headers".
std::optional<Headers> merge_signed(Headers headers, std::string_view answer);

// "provider dispatch signing failed"
errors::Failure signing_failed();

boost::asio::awaitable<std::variant<Headers, errors::Failure>> dispatch_headers(const AttemptContext& context,
                                                                              const deployment_wire::DeploymentWire& rung);

}  // namespace waterfall::dispatch
