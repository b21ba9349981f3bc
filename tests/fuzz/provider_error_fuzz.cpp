// The classification of a provider's non-success reply over any error body
// and headers: every status of interest under every dialect. The first two
// bytes choose the dialect and status, the input up to the first NUL holds
// header lines ("name:value", one LF each), the rest is the body. It never
// fails itself: one failure comes back, whose detail and message never hold
// the body's control bytes, a body whose status is not worth reading is not
// looked at, the rate-limit headers are those of the reply's head, and only
// a throttled failure carries a delay.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "fuzz_input.h"
#include "upstream/non_success_class.h"

namespace {

constexpr std::array<std::uint16_t, 12> kStatuses = {400, 401, 402, 403, 404, 408, 409, 413, 422, 429, 500, 503};

std::vector<std::pair<std::string, std::string>> header_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty() && out.size() < 64) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    out.emplace_back(std::string(line.substr(0, colon)),
                     colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  return out;
}

bool has_control(const std::optional<std::string>& text) {
  if (!text) return false;
  for (unsigned char c : *text) {
    if (c < 0x20 && c != '\t') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const dialects::Dialect dialect(static_cast<dialects::Dialect::Value>(data[0] % 6));
  const std::uint16_t status = kStatuses[data[1] % kStatuses.size()];
  const std::string_view rest = fuzz::bytes(data + 2, size - 2);
  const std::size_t nul = rest.find('\0');
  const auto headers = header_lines(rest.substr(0, nul));
  const std::optional<std::string> body =
      nul == std::string_view::npos ? std::nullopt : std::optional<std::string>(rest.substr(nul + 1));
  static const boost::json::value payload = {{"model", "gpt-fuzz"}};
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1772366400));

  const errors::Failure failure = upstream::non_success_failure_of(status, dialect, headers, body, payload, now);
  fuzz::require(!failure.safe_message.empty(), "a failure without a message");
  fuzz::require(!has_control(failure.provider_detail), "a detail with control bytes");
  const errors::Failure unread = upstream::non_success_failure_of(status, dialect, headers, std::nullopt, payload, now);
  if (!upstream::non_success_reads_body(status, dialect)) {
    fuzz::require(failure == unread, "a body read for a status that does not read one");
  }
  fuzz::require(failure.rate_limit_headers == unread.rate_limit_headers, "the rate-limit headers depend on the body");
  if (failure.retry_after_seconds) {
    fuzz::require(failure.failure_class == errors::FailureClass::throttled, "a delay on a failure not throttled");
  }
  return 0;
}
