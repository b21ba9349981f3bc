/*
 * Puts a failed upstream transfer into words. A libcurl code and two progress flags pick a short
 * kind, and phase, kind and masked cause are joined into one bounded line. The two code tests feed
 * the choice of kind, and the detail builder that takes a `ClientError` settles on a cause before
 * it calls the one that assembles the line. HTTP statuses take a separate path, straight to
 * `stream_errors`.
 */
#include "upstream/transport_failure.h"

#include <vector>

#include "dialects/masking.h"
#include "stream_errors/status_failure.h"
#include "text/unicode.h"

namespace upstream {

namespace {

// Limits the cause alone; the phase and kind words come on top.
constexpr std::size_t kMaxCauseChars = 120;

}  // namespace

bool is_connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

bool is_exchange_code(CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

namespace {

// White space runs collapsed to one blank, none at the ends.
std::string collapse_white_space(std::string_view s) {
  // White space is only noted in `gap` and written as one blank when the next visible character
  // comes, if something stands before it. So " a \n b " gives "a b", and a text of nothing but
  // white space gives an empty string.
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode(s, i);
    if (text::is_white_space(d.code_point)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

errors::Failure transport_failure(std::uint16_t status) { return stream_errors::http_status_failure(status); }

std::string_view transport_error_kind(const ClientError& error) {
  CURLcode code = error.code;
  if (code == CURLE_OPERATION_TIMEDOUT) return "timed out";
  // The flags decide what an exchange code means. CURLE_RECV_ERROR reads "connect failed" while
  // `connected` is false, "request failed" once it is true, and "body read failed" when
  // `response_started` is true as well.
  if (is_connect_code(code) || (!error.connected && is_exchange_code(code))) return "connect failed";
  if (is_exchange_code(code)) return error.response_started ? "body read failed" : "request failed";
  switch (code) {
    case CURLE_UPLOAD_FAILED:
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_WEIRD_SERVER_REPLY:
      return "request failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "redirect refused";
    case CURLE_BAD_CONTENT_ENCODING:
      return "decode failed";
    default:
      return "failed";
  }
}

std::string transport_error_detail(std::string_view phase, std::string_view kind, std::string_view cause) {
  std::string out(phase);
  out.push_back(' ');
  out.append(kind);
  static const std::vector<std::string> kNoExempt;
  // Masking comes before the cut: cut first, a secret lying across the limit would lose its tail
  // and might no longer be recognised.
  std::string masked = dialects::bounded_masked_line(collapse_white_space(cause), kNoExempt);
  masked.resize(text::prefix_bytes(masked, kMaxCauseChars));
  if (!masked.empty()) {
    out.append(": ");
    out.append(masked);
  }
  return out;
}

std::string transport_error_detail(std::string_view phase, const ClientError& error) {
  std::string_view cause = error.cause;
  // `cause` is a view into `error` or into libcurl's own text, so it is used up within this call.
  if (cause.empty()) cause = curl_easy_strerror(error.code);
  return transport_error_detail(phase, transport_error_kind(error), cause);
}

}  // namespace upstream
