#pragma once
// Failures of the upstream transport: the failure of a non-success HTTP
// status, and the bounded detail text of a libcurl transfer error.

#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "errors/failure.h"

namespace upstream {

errors::Failure transport_failure(std::uint16_t status);

// What the upstream client knows about a failed transfer.
struct ClientError {
  CURLcode code = CURLE_OK;
  // The connection (TCP, and TLS where used) was established
  // (CURLINFO_CONNECT_TIME_T above zero).
  bool connected = false;
  // The response head had arrived: later receive errors are body reads.
  bool response_started = false;
  // The innermost cause: libcurl's error buffer (CURLOPT_ERRORBUFFER); when
  // empty, libcurl's text for the code is used.
  std::string cause;
};

// "timed out", "connect failed", "request failed", "redirect refused",
// "body read failed", "decode failed" or "failed".
// Failures of reaching the peer (resolution, connection, TLS, proxy).
bool is_connect_code(CURLcode code);
// Failures of the connection itself while a request is under way: before
// the connection stood they mean it failed; before the response head, that
// the request did; after it, that the body read did.
bool is_exchange_code(CURLcode code);

std::string_view transport_error_kind(const ClientError& error);

// The phase word ("open" or "stream"), a blank and the kind word, then ": "
// and the cause with its white space collapsed, masked and cut to 120
// characters, when anything of it is left.
std::string transport_error_detail(std::string_view phase, const ClientError& error);
// The same for an error the gateway raised itself, given its kind word.
std::string transport_error_detail(std::string_view phase, std::string_view kind, std::string_view cause);

}  // namespace upstream
