// The explicit cache's value checks: resource names, timestamps, the
// cached-content endpoint of a rung, binding the control plane's prefix,
// creation orders and the overlay of a rung.
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "waterfall/google_cache/endpoint.h"
#include "waterfall/google_cache/failures.h"
#include "waterfall/google_cache/names.h"

namespace {

namespace gc = waterfall::google_cache;

// A UTC timestamp `seconds` from now, with the fraction cut off.
std::string timestamp_in(double seconds, double* epoch) {
  // strftime below prints whole seconds only, so the floored value is what both the text and
  // *epoch come from. Handing back the unfloored sum would leave the two up to a second apart, and
  // valid_create refuses a pair that disagrees.
  const auto t = static_cast<std::time_t>(std::floor(gc::epoch_now() + seconds));
  char buf[32];
  std::tm tm{};
  // The format's literal Z claims UTC, so the fields must come from gmtime_r; local time would
  // shift the text away from *epoch wherever the zone is not UTC.
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  *epoch = static_cast<double>(t);
  return buf;
}

TEST(GoogleCacheNames, IdentifiersAndResources) {
  // The length bound is pinned from both sides: 256 characters pass here and 257 fail in the list
  // below. Dots are fine inside a name, but "." and ".." alone are refused, since a URL path would
  // resolve them as segments.
  EXPECT_TRUE(gc::identifier("gemini-2.5_flash"));
  EXPECT_TRUE(gc::identifier(std::string(256, 'a')));
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a b", "é", std::string(257, 'a')}) {
    EXPECT_FALSE(gc::identifier(bad)) << bad;
  }
  EXPECT_TRUE(gc::valid_resource("cachedContents/", "cachedContents/x1"));
  // The prefix by itself names no resource, so something has to follow the slash.
  EXPECT_FALSE(gc::valid_resource("cachedContents/", "cachedContents/"));
  EXPECT_FALSE(gc::valid_resource("cachedContents/", "other/x1"));
}

TEST(GoogleCacheNames, Timestamps) {
  struct Case {
    const char* text;
    // An empty optional means the text must be refused.
    std::optional<double> epoch;
  };
  // UTC may be written as Z or +00:00, while +01:00 is refused rather than converted. Up to nine
  // fraction digits are read: ".5" adds half a second to 1735689600, but ten digits or a bare dot
  // fail. February 29 passes in 2024 and fails in 2023, and second 60, hour 24, lower-case
  // letters, trailing space and times before 1970 are refused as well.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600.0},
      {"2025-01-01T00:00:00.5+00:00", 1735689600.5},
      {"2024-02-29T12:00:00Z", 1709208000.0},
      {"1970-01-01T00:00:00.123456789Z", 0.123456789},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00+01:00", std::nullopt},
      {"2025-01-01T00:00:00z", std::nullopt},
      {"2025-01-01T00:00:00Z ", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2025-01-01T00:00:00.1234567890Z", std::nullopt},
      {"2025-01-01t00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:00:60Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"+025-01-01T00:00:00Z", std::nullopt},
  };
  // The optionals are compared whole, so a refusal has to match a refusal, and the doubles must be
  // equal to the last bit, with no tolerance.
  for (const Case& c : cases) EXPECT_EQ(gc::expiry_epoch(c.text), c.epoch) << c.text;
  // 1.7e9 seconds after 1970 falls in November 2023, so a clock that counts from some other start,
  // such as boot, fails here.
  EXPECT_GT(gc::epoch_now(), 1.7e9);
}

TEST(GoogleCacheEndpoint, DerivedFromTheRungUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> endpoint;  // collection URL
    std::string prefix;
  };
  const std::string gemini = "https://generativelanguage.googleapis.com";
  // The location in this path is europe-west4. The table joins it to a europe-west4 host, which is
  // accepted, and to a us-central1 host, which is refused because host and path disagree.
  const std::string vertex_path =
      "/v1/projects/my-proj/locations/europe-west4/publishers/google/models/gemini-2.5-pro:streamGenerateContent";
  // An accepted URL keeps its API version and its key exactly as escaped (K%2B1 stays K%2B1, a+b
  // stays a+b), and loses alt, the default port 443 and the upper case of its host. Repeated or
  // unknown parameters, an empty key, a real user or password, and even an empty fragment refuse
  // the rung. On the project-based hosts a key refuses it too, and the resource prefix carries the
  // project and location.
  const Case cases[] = {
      {gemini + "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=K%2B1",
       gemini + "/v1beta/cachedContents?key=K%2B1", "cachedContents/"},
      {gemini + ":443/v1/models/m:streamGenerateContent", gemini + "/v1/cachedContents", "cachedContents/"},
      {"HTTPS://GenerativeLanguage.googleapis.com/v1/models/m:streamGenerateContent?key=a+b",
       gemini + "/v1/cachedContents?key=a+b", "cachedContents/"},
      {gemini + "/v1beta/models/m:streamGenerateContent?alt=sse&alt=sse", std::nullopt, ""},
      {gemini + "/v1beta/models/m:streamGenerateContent?key=", std::nullopt, ""},
      {gemini + "/v1beta/models/m:streamGenerateContent?key=a&key=b", std::nullopt, ""},
      {gemini + "/v1beta/models/m:streamGenerateContent?alt=sse&key=K&x=1", std::nullopt, ""},
      {gemini + ":8443/v1/models/m:streamGenerateContent", std::nullopt, ""},
      {gemini + "/v1/models/m:streamGenerateContent#", std::nullopt, ""},
      {"https://user@generativelanguage.googleapis.com/v1/models/m:streamGenerateContent", std::nullopt, ""},
      {"https://:pw@generativelanguage.googleapis.com/v1/models/m:streamGenerateContent", std::nullopt, ""},
      {"https://:@generativelanguage.googleapis.com/v1/models/m:streamGenerateContent",
       gemini + "/v1/cachedContents", "cachedContents/"},
      {gemini + "/v1/models/m:streamGenerateContent ", std::nullopt, ""},
      {gemini + "/v1/models/m:streamGenerateContent\xC2\xA0", std::nullopt, ""},
      {"http://generativelanguage.googleapis.com/v1/models/m:streamGenerateContent", std::nullopt, ""},
      {gemini + "/v2/models/m:streamGenerateContent", std::nullopt, ""},
      {gemini + "/v1/models/m:generateContent", std::nullopt, ""},
      {gemini + "/v1/models/..:streamGenerateContent", std::nullopt, ""},
      {gemini + "/v1/models/:streamGenerateContent", std::nullopt, ""},
      {gemini + "/v1/models/" + std::string(257, 'm') + ":streamGenerateContent", std::nullopt, ""},
      {"https://example.com/v1/models/m:streamGenerateContent", std::nullopt, ""},
      {"https://europe-west4-aiplatform.googleapis.com" + vertex_path + "?alt=sse",
       "https://europe-west4-aiplatform.googleapis.com/v1/projects/my-proj/locations/europe-west4/cachedContents",
       "projects/my-proj/locations/europe-west4/cachedContents/"},
      {"https://us-central1-aiplatform.googleapis.com" + vertex_path, std::nullopt, ""},
      {"https://aiplatform.googleapis.com/v1beta1/projects/p/locations/global/publishers/google/models/m:streamGenerateContent",
       "https://aiplatform.googleapis.com/v1beta1/projects/p/locations/global/cachedContents",
       "projects/p/locations/global/cachedContents/"},
      {"https://us-aiplatform.googleapis.com/v1/projects/p/locations/global/publishers/google/models/m:streamGenerateContent",
       std::nullopt, ""},
      {"https://aiplatform.us.rep.googleapis.com/v1/projects/p/locations/us/publishers/google/models/m:streamGenerateContent",
       "https://aiplatform.us.rep.googleapis.com/v1/projects/p/locations/us/cachedContents",
       "projects/p/locations/us/cachedContents/"},
      {"https://europe-west4-aiplatform.googleapis.com" + vertex_path + "?key=K", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<gc::CacheEndpoint> e = gc::cache_endpoint(c.url);
    // Presence must agree first, and fatally: past this point a present e means that c.endpoint
    // may be dereferenced too.
    ASSERT_EQ(e.has_value(), c.endpoint.has_value()) << c.url;
    // Both sides are empty here, so a refused row's prefix column is never compared.
    if (!e) continue;
    EXPECT_EQ(e->url.serialize(), *c.endpoint) << c.url;
    EXPECT_EQ(e->resource_prefix, c.prefix) << c.url;
  }
}

TEST(GoogleCacheEndpoint, BindingTheControlPlanesPrefix) {
  // The result is dereferenced unchecked, so the project passed in must yield an accepted URL.
  // Only the project varies; the host and the location stay at us-central1.
  auto endpoint_of = [](const std::string& project) {
    return *gc::cache_endpoint("https://us-central1-aiplatform.googleapis.com/v1/projects/" + project +
                               "/locations/us-central1/publishers/google/models/m:streamGenerateContent");
  };
  // The control plane answers with a project number where the rung's URL may hold a project ID,
  // which is why my-proj can bind to 123.
  const std::string good = "projects/123/locations/us-central1/cachedContents/";
  auto bound = gc::bind_resource_prefix(endpoint_of("my-proj"), good);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->resource_prefix, good);
  // Binding swaps the prefix only. Requests still go to the URL with the project as the rung wrote
  // it.
  EXPECT_EQ(bound->url.serialize(), endpoint_of("my-proj").url.serialize());
  EXPECT_TRUE(gc::bind_resource_prefix(endpoint_of("123"), good));
  // Each entry breaks one rule: a leading zero in the number, no closing slash, another location,
  // a number of 21 digits, and a prefix without project or location.
  for (const std::string& bad :
       {std::string("projects/0123/locations/us-central1/cachedContents/"),
        std::string("projects/123/locations/us-central1/cachedContents"),
        std::string("projects/123/locations/europe-west4/cachedContents/"),
        std::string("projects/123456789012345678901/locations/us-central1/cachedContents/"),
        std::string("cachedContents/")}) {
    auto refused = gc::bind_resource_prefix(endpoint_of("my-proj"), bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), gc::internal());
  }
  // An ID cannot be compared with a number, but two numbers can: a rung that already says 456 must
  // not be bound to project 123.
  EXPECT_FALSE(gc::bind_resource_prefix(endpoint_of("456"), good));

  auto gemini = *gc::cache_endpoint("https://generativelanguage.googleapis.com/v1/models/m:streamGenerateContent");
  EXPECT_TRUE(gc::bind_resource_prefix(gemini, "cachedContents/"));
  // The comparison is case-sensitive, although the host name in a rung's URL is not.
  EXPECT_FALSE(gc::bind_resource_prefix(gemini, "cachedcontents/"));
  // The resource name already starts with cachedContents/, so it has to replace that last segment
  // of the collection URL instead of being appended after it.
  EXPECT_EQ(gemini.resource_url("cachedContents/abc").serialize(),
            "https://generativelanguage.googleapis.com/v1/cachedContents/abc");
}

TEST(GoogleCacheEndpoint, CreationOrders) {
  auto endpoint =
      *gc::cache_endpoint("https://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent?alt=sse&key=K");
  const std::string url = "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=K";
  double at = 0;
  // 120 seconds lies well inside the accepted window, so the refusals that follow come from the
  // one thing each call changes and not from the expiry.
  const std::string expire_time = timestamp_in(120, &at);
  auto payload = [&](const std::string& when, bool ttl) {
    boost::json::object p{{"model", "models/m"}, {"expireTime", when}};
    if (ttl) p["ttl"] = "60s";
    return boost::json::value(p);
  };
  EXPECT_TRUE(gc::valid_create(endpoint.url, url, payload(expire_time, false), at));
  // URLs are compared in normalized form: scheme case, the explicit default port, a "./" segment
  // and an empty parameter after the last & make no difference.
  EXPECT_TRUE(gc::valid_create(endpoint.url, "HTTPS://generativelanguage.googleapis.com:443/v1beta/./cachedContents?key=K&",
                               payload(expire_time, false), at));
  // A ttl beside expireTime is refused even though the expireTime is still valid by itself.
  EXPECT_FALSE(gc::valid_create(endpoint.url, url, payload(expire_time, true), at));
  // The separate expiry argument must name the same instant as the payload's expireTime; one
  // second off is enough to refuse.
  EXPECT_FALSE(gc::valid_create(endpoint.url, url, payload(expire_time, false), at + 1));
  EXPECT_FALSE(gc::valid_create(endpoint.url, url + "&x=1", payload(expire_time, false), at));
  EXPECT_FALSE(gc::valid_create(endpoint.url, "https://generativelanguage.googleapis.com/v1/cachedContents?key=K",
                                payload(expire_time, false), at));
  EXPECT_FALSE(gc::valid_create(endpoint.url, url, boost::json::value("x"), at));
  // Every ordered comparison with NaN is false, so a check written only as "refuse if too early or
  // too late" would let it through.
  EXPECT_FALSE(gc::valid_create(endpoint.url, url, payload(expire_time, false), NAN));

  // 300 s ahead is the latest, and 5 s ahead too soon.
  const std::string late = timestamp_in(299, &at);
  // Each timestamp_in call overwrites at, so text and epoch stay a pair only if the check runs
  // before the next call. 299 rather than 300 keeps clear of the limit.
  EXPECT_TRUE(gc::valid_create(endpoint.url, url, payload(late, false), at));
  // Flooring takes off up to a second and the clock moves on before the check, so 302 still lies
  // beyond 300 when it is judged; 301 could slip under.
  const std::string too_late = timestamp_in(302, &at);
  EXPECT_FALSE(gc::valid_create(endpoint.url, url, payload(too_late, false), at));
  const std::string soon = timestamp_in(5, &at);
  EXPECT_FALSE(gc::valid_create(endpoint.url, url, payload(soon, false), at));
}

TEST(GoogleCacheOverlay, CopiesTheRungWithThePayloadOrRefuses) {
  deployment_wire::DeploymentWire rung;
  rung.deployment_id = "dep";
  rung.upstream_payload = boost::json::object{{"contents", "x"}};
  const boost::json::value payload = boost::json::object{{"cachedContent", "cachedContents/abc"}};
  const double later = gc::epoch_now() + 60;

  auto overlaid = gc::overlay(rung, payload, "cachedContents/abc", "cachedContents/", later);
  // There are two layers: the outer result says whether the data was consistent, the inner one
  // whether there is an overlay to use.
  ASSERT_TRUE(overlaid && *overlaid);
  EXPECT_EQ((*overlaid)->upstream_payload, payload);
  EXPECT_EQ((*overlaid)->deployment_id, "dep");
  // The overlay is a separate copy, so the rung keeps its own payload and can still be sent
  // without the cache.
  EXPECT_EQ(rung.upstream_payload, (boost::json::object{{"contents", "x"}}));

  // Five seconds left is no error: the call succeeds but yields no overlay, unlike the
  // inconsistent inputs below, which fail.
  auto expiring = gc::overlay(rung, payload, "cachedContents/abc", "cachedContents/", gc::epoch_now() + 5);
  ASSERT_TRUE(expiring);
  EXPECT_FALSE(*expiring);

  const boost::json::value other = boost::json::object{{"cachedContent", "cachedContents/other"}};
  // In order: the payload names another resource, the payload names none, the resource lies
  // outside the prefix, and the expiry is not finite. All of them end in the same internal failure
  // with a fixed message that shows none of the offending values.
  for (auto refused : {gc::overlay(rung, other, "cachedContents/abc", "cachedContents/", later),
                       gc::overlay(rung, boost::json::object{}, "cachedContents/abc", "cachedContents/", later),
                       gc::overlay(rung, payload, "cachedContents/abc", "projects/", later),
                       gc::overlay(rung, payload, "cachedContents/abc", "cachedContents/", INFINITY)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure_class, errors::FailureClass::internal);
    EXPECT_EQ(refused.error().safe_message,
              "explicit cache accounting could not be confirmed; contact the gateway operator");
  }
  EXPECT_FALSE(gc::ensure_remaining(gc::Clock::now() - std::chrono::milliseconds(1)));
  // The deadline is taken just before the call, so no time is left by the time it is checked: zero
  // remaining has to count as exceeded.
  EXPECT_EQ(gc::ensure_remaining(gc::Clock::now()).error().safe_message,
            "gateway execution deadline exceeded");
  EXPECT_TRUE(gc::ensure_remaining(gc::Clock::now() + std::chrono::seconds(1)));
}

}  // namespace
