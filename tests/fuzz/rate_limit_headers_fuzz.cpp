// The copy of a provider reply's retry and rate-limit headers, over any
// header list. The input is lines of "name:value" (one LF each); the first
// byte chooses whether names are sent in upper case. Only known names are
// taken, each with its first value, under its lower-case name, and only
// values of visible ASCII (tab allowed); the copy is the same whatever the
// case of the names and whatever unknown headers sit between them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "fuzz_input.h"
#include "rate_limit_headers/harvest.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers lines(std::string_view text, bool upper) {
  Headers out;
  while (!text.empty() && out.size() < 256) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    if (upper) {
      for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    out.emplace_back(std::move(name), colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  return out;
}

bool visible(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::bytes(data + 1, size - 1);
  const Headers headers = lines(text, false);
  const auto taken = rate_limit_headers::harvest_rate_limit_headers(headers);
  const auto upper = rate_limit_headers::harvest_rate_limit_headers(lines(text, (data[0] & 1) != 0));
  fuzz::require(taken == upper, "the copy depends on the case of the names");
  Headers padded;
  for (const auto& h : headers) {
    padded.emplace_back("x-unknown-" + h.first, h.second);
    padded.push_back(h);
  }
  fuzz::require(rate_limit_headers::harvest_rate_limit_headers(padded) == taken,
                "unknown headers change the copy");
  if (!taken) return 0;
  fuzz::require(!taken->empty(), "an empty copy rather than none");
  for (const auto& member : *taken) {
    const std::string_view name = member.key();
    for (char c : name) fuzz::require(!(c >= 'A' && c <= 'Z'), "a name not in lower case");
    fuzz::require(member.value().is_string(), "a value that is not text");
    const auto& value = member.value().get_string();
    fuzz::require(visible(std::string_view(value.data(), value.size())), "a value with invisible bytes");
    bool sent = false;
    for (const auto& h : headers) {
      std::string lower = h.first;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == name) {
        fuzz::require(h.second == std::string_view(value.data(), value.size()), "not the first value");
        sent = true;
        break;
      }
    }
    fuzz::require(sent, "a header copied that was not sent");
  }
  return 0;
}
