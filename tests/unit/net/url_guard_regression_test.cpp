// Percent-encoded hosts in provider URLs: the client reads the normalised URL
// it is handed once more, so the guard must judge the host as it reads back.
#include <gtest/gtest.h>

#include <string>

#include "upstream/network/url_guard.h"

namespace {

using upstream::network::check_url;

TEST(UrlGuardPercentHosts, HostsThatDecodeToAnIpLiteralAreRefused) {
  for (const char* url : {
           "https://%31%32%37.1/",          // 127.1 is 127.0.0.1
           "https://127.0.%31/",            // 127.0.1 is 127.0.0.1
           "https://10.%31/",               // 10.1 is 10.0.0.1
           "https://2130706%34%33%33/",     // 2130706433 is 127.0.0.1
           "https://0x7f.%31/",             // hexadecimal 127.1
       }) {
    EXPECT_FALSE(check_url(url)) << url;
  }
}

TEST(UrlGuardPercentHosts, NamesThatReadBackAsThemselvesPass) {
  const struct {
    const char* text;
    const char* url;
  } cases[] = {
      {"https://ex%61mple.com/v1", "https://example.com/v1"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      {"https://api.example.com/v1?x=%41", "https://api.example.com/v1?x=%41"},
      // A public address in any notation is judged, and handed on, dotted.
      {"https://94.184.%34/", "https://94.184.0.4/"},
  };
  for (const auto& c : cases) {
    auto checked = check_url(c.text);
    ASSERT_TRUE(checked) << c.text;
    EXPECT_EQ(checked->url, c.url);
  }
}

}  // namespace
