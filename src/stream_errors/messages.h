#pragma once
// The fixed operator-advice messages of provider failures.

#include <string_view>

namespace stream_errors {

inline constexpr std::string_view kInvalidRequestMessage =
    "provider rejected the request; verify the request fields against the model alias capabilities";
inline constexpr std::string_view kThrottledMessage =
    "provider throttled the request; retry after the delay in the Retry-After header";
inline constexpr std::string_view kProviderQuotaMessage =
    "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider "
    "account";
inline constexpr std::string_view kProviderAuthenticationMessage =
    "provider authentication failed; ask the gateway operator to verify the provider connection credential";
inline constexpr std::string_view kProviderNotFoundMessage =
    "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the "
    "catalog";
inline constexpr std::string_view kProviderStreamFailedMessage = "provider stream failed";

}  // namespace stream_errors
