// The public-endpoint guard's URL check over any text. A URL that passes
// passes again in the normalised form handed to the client, unchanged, and
// the host it connects to (already percent-decoded and in ASCII) never
// reads as a non-public address to the C library's own address parsers
// (inet_aton takes "127.1", "0x7f.0.0.1" and "2130706433"), with or without
// one trailing dot.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fuzz_input.h"
#include "upstream/network/address.h"
#include "upstream/network/url_guard.h"

namespace {

namespace ip = boost::asio::ip;

// False when the C library reads the text as an address that is not public.
bool reads_public(const std::string& host) {
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) {
    if (!upstream::network::public_address(ip::address_v4(ntohl(v4.s_addr)))) return false;
  }
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    if (!upstream::network::public_address(ip::address_v6(v6))) return false;
  }
  return true;
}

}  // namespace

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

  std::vector<std::string> readings = {std::string(checked->bare_host())};
  if (readings.front().ends_with('.')) readings.push_back(readings.front().substr(0, readings.front().size() - 1));
  for (const std::string& host : readings) {
    fuzz::require(host.find('\0') != std::string::npos || reads_public(host),
                  "an accepted host never reads as a non-public address");
  }
  return 0;
}
