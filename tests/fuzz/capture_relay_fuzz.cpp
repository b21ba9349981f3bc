// A relayed exchange as a host hands it over: the metadata text and the
// body, any bytes. Reading never fails on them and redaction is linear and
// settled: redacting what was redacted changes nothing, and a credential
// planted under a camel-case name in the body is gone from what is stored.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/serialize.hpp>

#include "capture/relay/relay.h"
#include "fuzz_input.h"

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);

  std::string body(input);
  capture::relay::redact_body(body);
  std::string again = body;
  capture::relay::redact_body(again);
  fuzz::require(again == body, "redacting a redacted body changed it");

  if (auto metadata = capture::relay::read_metadata(input)) {
    capture::relay::Relay relay{std::move(*metadata), std::string(input)};
    const std::string stored = boost::json::serialize(std::move(relay).decode());
    (void)stored;
  }

  const std::string secret = hex(input.substr(0, 64));
  if (secret.size() >= 12) {
    capture::relay::Relay relay;
    relay.body = "{\"x\":{\"openaiApiKey\":\"" + secret + "\"},\"y\":\"https://h/cb?key=" + secret + "\"}";
    const std::string stored = boost::json::serialize(std::move(relay).decode());
    fuzz::require(stored.find(secret) == std::string::npos, "a planted credential was stored");
  }
  return 0;
}
