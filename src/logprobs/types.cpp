#include "logprobs/types.h"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace logprobs {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t token_bytes(const std::string& token,
                          const std::optional<std::vector<std::uint8_t>>& bytes) {
  std::uint64_t n = sat_mul(6, token.size());
  if (bytes) n = sat_add(n, sat_mul(4, bytes->size()));
  return n;
}

std::uint64_t channel_bytes(const std::optional<std::vector<TokenLogprob>>& channel) {
  std::uint64_t n = 0;
  if (!channel) return n;
  for (const TokenLogprob& t : *channel) {
    n = sat_add(n, 160);
    n = sat_add(n, token_bytes(t.token, t.bytes));
    for (const LogprobCandidate& c : t.top_logprobs) {
      n = sat_add(n, 112);
      n = sat_add(n, token_bytes(c.token, c.bytes));
    }
  }
  return n;
}

boost::json::value bytes_json(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return nullptr;
  boost::json::array a;
  a.reserve(bytes->size());
  for (std::uint8_t b : *bytes) a.emplace_back(static_cast<std::uint64_t>(b));
  return a;
}

boost::json::value channel_json(const std::optional<std::vector<TokenLogprob>>& channel) {
  if (!channel) return nullptr;
  boost::json::array tokens;
  tokens.reserve(channel->size());
  for (const TokenLogprob& t : *channel) {
    boost::json::array top;
    top.reserve(t.top_logprobs.size());
    for (const LogprobCandidate& c : t.top_logprobs) {
      boost::json::object co;
      co["token"] = c.token;
      co["logprob"] = c.logprob;
      co["bytes"] = bytes_json(c.bytes);
      top.emplace_back(std::move(co));
    }
    boost::json::object to;
    to["token"] = t.token;
    to["logprob"] = t.logprob;
    to["bytes"] = bytes_json(t.bytes);
    to["top_logprobs"] = std::move(top);
    tokens.emplace_back(std::move(to));
  }
  return tokens;
}

}  // namespace

std::uint64_t ChoiceLogprobsDelta::retained_bytes() const {
  std::uint64_t n = 112;
  if (logprobs) {
    n = sat_add(n, channel_bytes(logprobs->content));
    n = sat_add(n, channel_bytes(logprobs->refusal));
  }
  return n;
}

boost::json::value to_json(const ChoiceLogprobs& value) {
  boost::json::object o;
  o["content"] = channel_json(value.content);
  o["refusal"] = channel_json(value.refusal);
  return o;
}

}  // namespace logprobs
