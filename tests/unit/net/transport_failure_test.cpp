/*
 * Checks two ways of describing a failed upstream call. An HTTP status becomes a Failure with a
 * class, a fixed message and retry or failover flags. A curl error, together with how far the
 * connection had got, becomes a short kind, which is then joined with the operation's name and a
 * tidied cause into one line of detail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/unicode.h"
#include "upstream/transport_failure.h"

namespace {

using upstream::ClientError;

TEST(TransportFailure, StatusTableIsShared) {
  EXPECT_EQ(upstream::transport_failure(204).safe_message, "provider returned an unexpected status; retry the request");
  errors::Failure unprocessable = upstream::transport_failure(422);
  EXPECT_EQ(unprocessable.failure_class, errors::FailureClass::invalid_request);
  EXPECT_FALSE(unprocessable.failover_eligible);
  errors::Failure unavailable = upstream::transport_failure(503);
  EXPECT_EQ(unavailable.failure_class, errors::FailureClass::provider_internal);
  EXPECT_TRUE(unavailable.retryable_same_deployment);
}

TEST(TransportErrorDetail, KindWords) {
  struct Case {
    CURLcode code;
    bool connected;
    bool response_started;
    const char* kind;
  };
  // The code alone does not settle the kind. CURLE_RECV_ERROR is "connect failed" before a
  // connection exists but "body read failed" once a response has started, while a timeout stays
  // "timed out" whatever the flags say.
  const std::vector<Case> cases = {
      {CURLE_OPERATION_TIMEDOUT, true, true, "timed out"},
      {CURLE_OPERATION_TIMEDOUT, false, false, "timed out"},
      {CURLE_COULDNT_RESOLVE_HOST, false, false, "connect failed"},
      {CURLE_COULDNT_CONNECT, false, false, "connect failed"},
      {CURLE_PEER_FAILED_VERIFICATION, false, false, "connect failed"},
      {CURLE_SSL_CONNECT_ERROR, true, false, "connect failed"},
      {CURLE_RECV_ERROR, false, false, "connect failed"},
      {CURLE_SEND_ERROR, true, false, "request failed"},
      {CURLE_GOT_NOTHING, true, false, "request failed"},
      {CURLE_HTTP2_STREAM, true, false, "request failed"},
      {CURLE_RECV_ERROR, true, true, "body read failed"},
      {CURLE_PARTIAL_FILE, true, true, "body read failed"},
      {CURLE_TOO_MANY_REDIRECTS, true, true, "redirect refused"},
      {CURLE_BAD_CONTENT_ENCODING, true, true, "decode failed"},
      {CURLE_URL_MALFORMAT, false, false, "failed"},
      {CURLE_WRITE_ERROR, true, true, "failed"},
  };
  for (const Case& c : cases) {
    ClientError e{c.code, c.connected, c.response_started, ""};
    EXPECT_EQ(upstream::transport_error_kind(e), c.kind) << c.code;
  }
}

TEST(TransportErrorDetail, CauseIsCollapsedMaskedAndBounded) {
  ClientError e{CURLE_OPERATION_TIMEDOUT, true, true, "  Operation timed out after\n 30001 ms\t\twith 0 bytes  "};
  EXPECT_EQ(upstream::transport_error_detail("stream", e),
            "stream timed out: Operation timed out after 30001 ms with 0 bytes");
  ClientError resolve{CURLE_COULDNT_RESOLVE_HOST, false, false, "Could not resolve host: api.example.com"};
  EXPECT_EQ(upstream::transport_error_detail("open", resolve),
            "open connect failed: Could not resolve host: api.example.com");
  // IP addresses are masked but the port and the rest of the text stay; the host name in the case
  // above is kept.
  ClientError ip{CURLE_COULDNT_CONNECT, false, false, "Failed to connect to 10.1.2.3 port 443 after 3 ms: refused"};
  EXPECT_EQ(upstream::transport_error_detail("open", ip),
            "open connect failed: Failed to connect to [redacted] port 443 after 3 ms: refused");
  // No cause text: libcurl's own text for the code.
  ClientError bare{CURLE_COULDNT_CONNECT, false, false, ""};
  EXPECT_EQ(upstream::transport_error_detail("open", bare),
            std::string("open connect failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));
  // This overload gets no curl code to fall back on, so a cause of only whitespace collapses to
  // nothing and the colon goes with it.
  EXPECT_EQ(upstream::transport_error_detail("open", "request failed", " \n "), "open request failed");

  // The limit counts characters, not bytes: each round adds two characters in three bytes, so 200
  // characters are cut to 120, where a cut at 120 bytes would leave only 80.
  std::string long_cause;
  for (int i = 0; i < 100; ++i) long_cause += "\xC3\xA9 ";
  std::string detail = upstream::transport_error_detail("stream", "failed", long_cause);
  std::string prefix = "stream failed: ";
  ASSERT_EQ(detail.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text::count_chars(detail.substr(prefix.size())), 120u);
}

}  // namespace
