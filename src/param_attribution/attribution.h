#pragma once
// What a provider rejection says about the request, per dialect: the
// rejected parameter, the provider's code, and a masked one-line detail.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "dialects/dialect.h"
#include "dialects/masking.h"

namespace param_attribution {

inline constexpr std::size_t kMaxParameterPathBytes = 128;

// The dialect's message member; borrows from `document`.
std::optional<std::string_view> error_message_field(dialects::Dialect dialect,
                                                    const boost::json::value& document);
// The provider's code when it is 1 to 64 bytes of ASCII letters, digits,
// '-', '.' and '_'.
std::optional<std::string> rejected_code(dialects::Dialect dialect, std::string_view body);
// The rejected parameter as a valid parameter path.
std::optional<std::string> rejected_parameter(dialects::Dialect dialect, std::string_view body);
bool rejected_model_not_found(dialects::Dialect dialect, std::string_view body);
// A code that names a kind of failure rather than a parameter.
bool generic_error_code(std::string_view code);
std::optional<std::string> rejected_detail(dialects::Dialect dialect, std::string_view body,
                                           dialects::ExemptList exempt);
// 1 to 128 bytes: a letter or '_', then segments of [A-Za-z0-9_-] joined by
// '.' and followed by [digits] indexes, ending in a segment or an index.
bool valid_parameter_path(std::string_view text);
// The text between a leading backquote and the next one.
std::optional<std::string> quoted_leading_name(std::string_view text);

}  // namespace param_attribution
