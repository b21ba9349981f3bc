#pragma once
// Copies a provider reply's retry and rate-limit headers, for the failure's
// rate-limit facts and for settlement.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

namespace rate_limit_headers {

// The first value of a header, looked up by its lower-case name (names match
// case-insensitively); none when absent.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view lower_name)>;

// The 23 known headers that are present with a value of visible ASCII (tab
// allowed), in their fixed order under their lower-case names; none when no
// header was taken.
std::optional<boost::json::object> harvest_rate_limit_headers(const HeaderLookup& first_value);
// Over name and value pairs in reply order.
std::optional<boost::json::object> harvest_rate_limit_headers(
    std::span<const std::pair<std::string, std::string>> headers);

}  // namespace rate_limit_headers
