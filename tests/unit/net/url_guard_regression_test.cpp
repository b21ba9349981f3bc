// Percent-encoded hosts in provider URLs: the client reads the normalised URL
// it is handed once more, so the guard must judge the host as it reads back.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

// Readings are remembered per thread: asked again, in any order and after
// more distinct texts than are kept, every text reads as it does on a thread
// that has seen nothing (a long text is never kept).
TEST(UrlGuardRemembered, AReadingAskedAgainIsTheFreshOne) {
  using upstream::network::ParsedUrl;
  using upstream::network::without_empty_credentials;
  auto show = [](std::string_view text) {
    std::string out = without_empty_credentials(text) + " | ";
    auto p = ParsedUrl::parse(text);
    if (!p) return out + "refused";
    return out + p->scheme + " " + p->user.value_or("-") + " " + p->password.value_or("-") + " " + p->host + " " +
           (p->port ? std::to_string(*p->port) : "-") + (p->fragment ? " #" : "") + " " + p->url;
  };
  std::vector<std::string> texts = {
      "https://api.example.com/v1",      "https://@api.example.com/v1",   "https://:@api.example.com/v1",
      "https://u:p@api.example.com:8443/", "https://b%C3%BCcher.example/", "https://94.184.%34/",
      "http://127.1:80/x#",              "https://256.256.256.256/",      "not a url",
      "https://[::1]/",                  "https://example.com:99999/",
  };
  texts.push_back("https://example.com/" + std::string(3000, 'a'));
  std::vector<std::string> fresh;
  std::thread([&] {
    for (const auto& t : texts) fresh.push_back(show(t));
  }).join();
  ASSERT_GT(texts.size(), 8u);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::size_t k = round == 1 ? texts.size() - 1 - i : i;
      EXPECT_EQ(show(texts[k]), fresh[k]) << texts[k];
      EXPECT_EQ(show(texts[k]), fresh[k]) << texts[k];
    }
  }
}
