#include "logprobs/read.h"
#include "jsonio/access.h"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace logprobs {

namespace {

using jsonio::member;


Read<TokenLogprob> token_record(const boost::json::value& element) {
  const boost::json::object* o = element.if_object();
  if (o == nullptr) return common::unexpected(errors::malformed("token logprob must be an object"));
  const boost::json::value* top = member(*o, "top_logprobs");
  if (top == nullptr || !top->is_array()) {
    return common::unexpected(errors::malformed("token logprob top_logprobs must be an array"));
  }
  const boost::json::array& top_list = top->get_array();
  if (top_list.size() > kMaxCandidates) return common::unexpected(errors::malformed("top_logprobs is too large"));
  const boost::json::value* token = member(*o, "token");
  if (token == nullptr || !token->is_string()) {
    return common::unexpected(errors::malformed("logprob token must be text"));
  }
  TokenLogprob out;
  out.token = token->get_string();
  auto lp = number(member(*o, "logprob"));
  if (!lp) return common::unexpected(std::move(lp).error());
  out.logprob = *lp;
  auto b = bytes(member(*o, "bytes"));
  if (!b) return common::unexpected(std::move(b).error());
  out.bytes = std::move(*b);
  out.top_logprobs.reserve(top_list.size());
  for (const boost::json::value& c : top_list) {
    auto cand = candidate(c);
    if (!cand) return common::unexpected(std::move(cand).error());
    out.top_logprobs.push_back(std::move(*cand));
  }
  return out;
}

}  // namespace

errors::Failure malformed() { return errors::malformed("choice logprobs has too many token records"); }

Read<double> number(const boost::json::value* value) {
  if (value == nullptr) return common::unexpected(errors::malformed("logprob must be a number"));
  double d = 0;
  if (value->is_double()) {
    d = value->get_double();
  } else if (value->is_int64()) {
    d = static_cast<double>(value->get_int64());
  } else if (value->is_uint64()) {
    d = static_cast<double>(value->get_uint64());
  } else {
    return common::unexpected(errors::malformed("logprob must be a number"));
  }
  if (!std::isfinite(d)) return common::unexpected(errors::malformed("logprob must be finite"));
  return d;
}

Read<std::optional<std::vector<std::uint8_t>>> bytes(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::uint8_t>>();
  const boost::json::array* a = value->if_array();
  if (a == nullptr) return common::unexpected(errors::malformed("logprob bytes must be an array"));
  std::vector<std::uint8_t> out;
  out.reserve(a->size());
  for (const boost::json::value& e : *a) {
    std::uint64_t b = 0;
    if (e.is_int64() && e.get_int64() >= 0) {
      b = static_cast<std::uint64_t>(e.get_int64());
    } else if (e.is_uint64()) {
      b = e.get_uint64();
    } else {
      return common::unexpected(errors::malformed("logprob bytes must be integers"));
    }
    if (b > 255) return common::unexpected(errors::malformed("logprob bytes must be in range 0..255"));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

Read<LogprobCandidate> candidate(const boost::json::value& element) {
  const boost::json::object* o = element.if_object();
  if (o == nullptr) return common::unexpected(errors::malformed("logprob candidate must be an object"));
  const boost::json::value* token = member(*o, "token");
  if (token == nullptr || !token->is_string()) {
    return common::unexpected(errors::malformed("logprob token must be text"));
  }
  LogprobCandidate out;
  out.token = token->get_string();
  auto lp = number(member(*o, "logprob"));
  if (!lp) return common::unexpected(std::move(lp).error());
  out.logprob = *lp;
  auto b = bytes(member(*o, "bytes"));
  if (!b) return common::unexpected(std::move(b).error());
  out.bytes = std::move(*b);
  return out;
}

Read<std::optional<std::vector<TokenLogprob>>> records(const boost::json::value* channel) {
  using Out = std::optional<std::vector<TokenLogprob>>;
  if (channel == nullptr || channel->is_null()) return Out();
  const boost::json::array* a = channel->if_array();
  if (a == nullptr) return common::unexpected(errors::malformed("logprob channel must be an array"));
  if (a->size() > kMaxTokenRecords) return common::unexpected(errors::malformed("logprob channel is too large"));
  std::vector<TokenLogprob> out;
  out.reserve(a->size());
  for (const boost::json::value& e : *a) {
    auto t = token_record(e);
    if (!t) return common::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return Out(std::move(out));
}

Read<std::optional<ChoiceLogprobsDelta>> parse(const boost::json::value* value,
                                               std::uint32_t choice_index) {
  using Out = std::optional<ChoiceLogprobsDelta>;
  if (value == nullptr) return Out();
  ChoiceLogprobsDelta delta;
  delta.choice_index = choice_index;
  if (value->is_null()) return Out(std::move(delta));
  const boost::json::object* o = value->if_object();
  if (o == nullptr) return common::unexpected(errors::malformed("choice logprobs must be an object"));
  auto content = records(member(*o, "content"));
  if (!content) return common::unexpected(std::move(content).error());
  auto refusal = records(member(*o, "refusal"));
  if (!refusal) return common::unexpected(std::move(refusal).error());
  std::size_t total = (*content ? (*content)->size() : 0) + (*refusal ? (*refusal)->size() : 0);
  if (total > kMaxTokenRecords) return common::unexpected(malformed());
  ChoiceLogprobs lp;
  lp.content = std::move(*content);
  lp.refusal = std::move(*refusal);
  delta.logprobs = std::move(lp);
  return Out(std::move(delta));
}

}  // namespace logprobs
