// The public-endpoint guard's URL check over any text. A URL that passes
// passes again in the normalised form handed to the client, unchanged.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "upstream/network/url_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  if (auto parsed = upstream::network::ParsedUrl::parse(text)) {
    (void)parsed->effective_port();
    (void)parsed->bare_host();
    (void)upstream::network::validate_url(*parsed);
  }
  auto checked = upstream::network::check_url(text);
  if (!checked) return 0;
  auto again = upstream::network::check_url(checked->url);
  fuzz::require(again.has_value(), "a checked URL passes again");
  fuzz::require(again->url == checked->url && again->host == checked->host &&
                    again->effective_port() == checked->effective_port(),
                "a checked URL is its own normal form");
  return 0;
}
