#include "settlement/argument.h"

#include <cstdio>
#include <ctime>

#include <boost/json/parse.hpp>

#include "jsonio/compact_json.h"
#include "jsonio/scratch.h"

namespace settlement {

namespace {

using boost::json::object;
using boost::json::value;

// Each member is written into the value's own storage, never built apart
// and copied in.
void set_text(value& member, const std::optional<std::string>& text) {
  if (text) member = *text;
}

value usage_json(const std::optional<events::Usage>& usage, const boost::json::storage_ptr& storage) {
  if (!usage) return value(nullptr, storage);
  object o = events::token_counts_json(*usage, storage);
  if (usage->billed_units) o["billed_units"] = events::to_json(*usage->billed_units, storage);
  return value(std::move(o));
}

value failure_json(const std::optional<errors::Failure>& failure, const boost::json::storage_ptr& storage) {
  if (!failure) return value(nullptr, storage);
  object o(storage);
  o.reserve(6);
  o["failure_class"] = errors::name(failure->failure_class);
  o["safe_message"] = failure->safe_message;
  set_text(o["provider_detail"], failure->provider_detail);
  if (failure->refusal_reason) o["refusal_reason"] = errors::name(*failure->refusal_reason);
  else o["refusal_reason"] = nullptr;
  o["customer_owned"] = failure->customer_owned;
  if (failure->retry_after_seconds) o["retry_after_seconds"] = *failure->retry_after_seconds;
  else o["retry_after_seconds"] = nullptr;
  return value(std::move(o));
}

object parse_own(std::string_view argument) {
  // Texts written by this file: reading them back cannot fail.
  boost::json::error_code ec;
  value v = boost::json::parse(argument, ec);
  if (ec || !v.is_object()) return object();
  return std::move(v.get_object());
}

template <class T>
const T& or_empty(const T* p) {
  static const T kEmpty{};
  return p != nullptr ? *p : kEmpty;
}

}  // namespace

std::string format_first_token_at(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  if (at < system_clock::time_point{}) at = system_clock::time_point{};
  const auto since = at.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

namespace {

// Built in scratch storage by the callers below: the object only lives until
// it is written out.
object settle_object(const SettleFacts& f, const boost::json::storage_ptr& storage) {
  const std::optional<errors::Failure>& failure = or_empty(f.failure);
  object o(storage);
  o.reserve(20);
  o["request_id"] = f.request_id;
  o["attempt_id"] = f.attempt_id;
  o["outcome"] = f.outcome;
  o["usage"] = usage_json(or_empty(f.usage), storage);
  boost::json::array names(storage);
  for (const std::string& n : or_empty(f.tool_names)) names.emplace_back(n);
  o["tool_names"] = std::move(names);
  o["failure"] = failure_json(failure, storage);
  o["finalize"] = f.finalize;
  o["opened"] = f.opened;
  o["decision_provider_rejected"] = failure ? failure->decision_provider_rejected : false;
  if (f.first_token_at) o["first_token_at"] = format_first_token_at(*f.first_token_at);
  else o["first_token_at"] = nullptr;
  const std::optional<object>& headers = or_empty(f.rate_limit_headers);
  if (headers) o["rate_limit_headers"] = *headers;
  else o["rate_limit_headers"] = nullptr;
  set_text(o["upstream_provider"], or_empty(f.upstream_provider));
  if (f.finalize && f.web_search_requests > 0) o["web_search_requests"] = f.web_search_requests;
  if (f.finalize && f.tool_search_requests > 0) o["tool_search_requests"] = f.tool_search_requests;
  return o;
}

}  // namespace

std::string settle_argument(const SettleFacts& facts) {
  const jsonio::ScratchScope scratch;
  return jsonio::compact_json(settle_object(facts, scratch.storage()));
}

std::string settle_argument(const SettleFacts& facts, const service_tier::ServiceTierObservation& tier,
                            bool dispatched, bool usage_incomplete, const observation::Observed& observed) {
  const jsonio::ScratchScope scratch;
  object o = settle_object(facts, scratch.storage());
  tier_provenance(o, tier);
  disconnect_provenance(o, dispatched, usage_incomplete, observed);
  return jsonio::compact_json(o);
}

void tier_provenance(object& argument, const service_tier::ServiceTierObservation& tier) {
  object t(argument.storage());
  set_text(t["served"], tier.tier);
  t["resolution"] = service_tier::name(tier.state);
  argument["service_tier"] = std::move(t);
}

void disconnect_provenance(object& argument, bool dispatched, bool usage_incomplete,
                           const observation::Observed& observed) {
  argument["dispatched"] = dispatched;
  argument["usage_incomplete_due_to_disconnect"] = usage_incomplete;
  if (usage_incomplete) {
    object s(argument.storage());
    s["text"] = observed.text;
    s["reasoning"] = observed.reasoning;
    s["text_overflow_chars"] = observed.text_overflow_chars;
    s["reasoning_overflow_chars"] = observed.reasoning_overflow_chars;
    s["images"] = observed.images;
    argument["streamed_output"] = std::move(s);
  }
}

std::string finalized_argument(std::string_view argument, std::uint32_t web_search_requests,
                               std::uint32_t tool_search_requests) {
  const object in = parse_own(argument);
  object out;
  for (const auto& member : in) {
    const std::string_view key = member.key();
    if (key == "web_search_requests" || key == "tool_search_requests") continue;
    out[key] = key == "finalize" ? value(true) : member.value();
    if (key == "upstream_provider") {
      if (web_search_requests > 0) out["web_search_requests"] = web_search_requests;
      if (tool_search_requests > 0) out["tool_search_requests"] = tool_search_requests;
    }
  }
  return jsonio::compact_json(out);
}

std::string unrun_attempt_argument(std::string_view request_id, std::string_view attempt_id,
                                   const errors::Failure& failure, std::uint32_t web_search_requests,
                                   std::uint32_t tool_search_requests) {
  // Left null, the facts nothing was observed for read as empty.
  const std::optional<errors::Failure> failed = failure;
  const SettleFacts facts{request_id, attempt_id, "failed", nullptr, nullptr, &failed, true, false,
                          std::nullopt, nullptr, nullptr, web_search_requests, tool_search_requests};
  return settle_argument(facts, service_tier::ServiceTierObservation{}, false, false, observation::Observed{});
}

std::string abandon_argument(std::string_view request_id, const errors::Failure& failure) {
  object o;
  o["request_id"] = request_id;
  object f;
  f["failure_class"] = errors::name(failure.failure_class);
  f["safe_message"] = failure.safe_message;
  o["failure"] = std::move(f);
  return jsonio::compact_json(o);
}

std::pair<std::string, std::optional<errors::Failure>> cancellation_outcome(
    const std::optional<events::Event>& terminal) {
  if (!terminal) return {"failed", request_cancelled_failure()};
  if (terminal->is<events::Event::Incomplete>()) return {"incomplete", std::nullopt};
  if (const auto* failed = terminal->get_if<events::Event::Failed>()) {
    return {"failed", errors::Failure::boundary(failed->failure)};
  }
  return {"completed", std::nullopt};
}

errors::Failure request_cancelled_failure() {
  return errors::Failure::make(errors::FailureClass::cancelled, "gateway request was cancelled");
}

}  // namespace settlement
