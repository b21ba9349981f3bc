#pragma once
// Shared pieces of the explicit-cache tests: a rung and an endpoint that
// point at the fake provider, and UTC timestamps relative to now.
#include <cmath>
#include <ctime>
#include <string>

#include "deployment_wire/deployment_wire.h"
#include "net/fake_provider.h"
#include "waterfall/google_cache/endpoint.h"
#include "waterfall/google_cache/names.h"

namespace testing_support {

// A whole-second UTC timestamp about `seconds` from now, and its instant.
inline std::string timestamp_in(double seconds, double* epoch) {
  const auto t = static_cast<std::time_t>(std::floor(waterfall::google_cache::epoch_now() + seconds));
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  *epoch = static_cast<double>(t);
  return buf;
}

inline deployment_wire::DeploymentWire cache_rung(const FakeProvider& provider) {
  deployment_wire::DeploymentWire rung;
  rung.provider = "google";
  rung.deployment_id = "dep-1";
  rung.dialect = "gemini_generate_content";
  rung.url = provider.url("/v1beta/models/m:streamGenerateContent?alt=sse&key=K");
  rung.headers = {{"x-goog-api-key", "secret"}, {"Content-Type", "text/plain"}, {"Idempotency-Key", "i"}};
  rung.explicit_cache = true;
  rung.timeout_seconds = 30;
  rung.idempotency_key = "idem";
  rung.upstream_payload = boost::json::object{{"contents", "original"}};
  return rung;
}

// The Gemini API collection of the rung above, on the fake provider.
inline waterfall::google_cache::CacheEndpoint cache_endpoint_of(const FakeProvider& provider) {
  return {*waterfall::google_cache::WebUrl::parse(provider.url("/v1beta/cachedContents?key=K")),
          "cachedContents/"};
}

}  // namespace testing_support
