#include "replay_repair/repair.h"

#include <algorithm>
#include <functional>

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "metrics/metrics.h"

namespace replay_repair {

namespace {

const boost::json::value* string_member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

bool has_type(const boost::json::object& o, std::string_view type) {
  const boost::json::value* t = string_member(o, "type");
  return t != nullptr && t->get_string() == type;
}

// The encrypted payload of a reasoning item, or none.
const boost::json::value* reasoning_payload(const boost::json::value& element) {
  const boost::json::object* o = element.if_object();
  if (o == nullptr || !has_type(*o, "reasoning")) return nullptr;
  return string_member(*o, "encrypted_content");
}

// Items that carry the removed item's id forward and so lose theirs.
bool follows_reasoning(const boost::json::object& o) {
  const boost::json::value* role = string_member(o, "role");
  const bool assistant = role != nullptr && role->get_string() == "assistant";
  const bool typed = string_member(o, "type") != nullptr;
  if (assistant && (!typed || has_type(o, "message"))) return true;
  return has_type(o, "function_call") || has_type(o, "custom_tool_call") || has_type(o, "reasoning");
}

using Removable = std::function<bool(std::string_view payload)>;

// Removes each removable reasoning item of `body`'s input and takes the ids
// off the items that directly follow one. True when something was removed.
bool walk_input(boost::json::value& body, const Removable& removable) {
  boost::json::object* o = body.if_object();
  boost::json::value* input = o != nullptr ? o->if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array()) return false;
  boost::json::array& items = input->get_array();
  boost::json::array kept;
  kept.reserve(items.size());
  bool following = false;
  bool removed = false;
  for (boost::json::value& element : items) {
    const boost::json::value* payload = reasoning_payload(element);
    if (payload != nullptr && removable(std::string_view(payload->get_string()))) {
      following = true;
      removed = true;
      continue;
    }
    boost::json::object* item = element.if_object();
    if (following && item != nullptr && follows_reasoning(*item)) {
      item->erase("id");
    } else {
      following = false;
    }
    kept.push_back(std::move(element));
  }
  if (removed) items = std::move(kept);
  return removed;
}

bool has_input_array(const boost::json::value& body) {
  const boost::json::object* o = body.if_object();
  const boost::json::value* input = o != nullptr ? o->if_contains("input") : nullptr;
  return input != nullptr && input->is_array();
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> encrypted_payloads(const boost::json::value& body) {
  std::vector<std::string_view> out;
  const boost::json::object* o = body.if_object();
  const boost::json::value* input = o != nullptr ? o->if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array()) return out;
  for (const boost::json::value& element : input->get_array()) {
    if (const boost::json::value* p = reasoning_payload(element)) out.emplace_back(p->get_string());
  }
  return out;
}

std::vector<std::string_view> rejected_payloads(const std::optional<std::string>& provider_detail,
                                                const std::vector<std::string_view>& payloads) {
  constexpr std::string_view kOpen = "The encrypted content ";
  constexpr std::string_view kClose = " could not be verified";
  if (!provider_detail) return payloads;
  const std::string_view detail = *provider_detail;
  const std::size_t open = detail.find(kOpen);
  if (open == std::string_view::npos) return payloads;
  const std::size_t from = open + kOpen.size();
  const std::size_t close = detail.find(kClose, from);
  if (close == std::string_view::npos) return payloads;
  const std::string_view fragment = trim(detail.substr(from, close - from));
  if (fragment.empty()) return payloads;
  std::string_view prefix = fragment;
  std::string_view suffix = fragment;
  if (const std::size_t dots = fragment.find("..."); dots != std::string_view::npos) {
    prefix = fragment.substr(0, dots);
    suffix = fragment.substr(dots + 3);
  }
  std::vector<std::string_view> matched;
  for (std::string_view p : payloads) {
    if (p.size() >= std::max(prefix.size(), suffix.size()) && p.starts_with(prefix) && p.ends_with(suffix)) {
      matched.push_back(p);
    }
  }
  return matched.empty() ? payloads : matched;
}

AttemptRepair::AttemptRepair(const std::optional<std::string>& memory_scope, std::string_view request_id,
                             const deployment_wire::DeploymentWire& rung,
                             std::optional<boost::json::value>& body_override, ReplayRepairMemory& memory)
    : scope_(memory_scope), request_id_(request_id), rung_(rung), override_(body_override), memory_(memory),
      stripped_(body_override.has_value()) {}

const boost::json::value& AttemptRepair::current_body() const {
  return override_ ? *override_ : rung_.upstream_payload;
}

bool AttemptRepair::may_strip_remembered() const {
  return !override_ && scope_ && !rung_.upstream_body && has_input_array(rung_.upstream_payload);
}

void AttemptRepair::strip_remembered() {
  if (!may_strip_remembered()) return;
  boost::json::value copy = rung_.upstream_payload;
  const std::string& scope = *scope_;
  const bool removed = walk_input(copy, [this, &scope](std::string_view payload) {
    return memory_.lookup(payload_digest(scope, payload), Clock::now());
  });
  if (!removed) return;
  proactive_strips_ = encrypted_payloads(rung_.upstream_payload).size() - encrypted_payloads(copy).size();
  override_ = std::move(copy);
  stripped_ = true;
  proactive_ = true;
}

void AttemptRepair::mark_repair_retry() {
  reactive_ = true;
  const std::size_t original = encrypted_payloads(rung_.upstream_payload).size();
  const std::size_t now = encrypted_payloads(current_body()).size();
  reactive_strips_ = original > now ? original - now : 0;
}

bool AttemptRepair::repair_after(const errors::Failure& failure) {
  if (reactive_ || !failure.encrypted_reasoning_rejected || rung_.upstream_body) return false;
  boost::json::value copy = current_body();
  if (!copy.is_object() || !has_input_array(copy)) return false;
  if (!walk_input(copy, [](std::string_view) { return true; })) return false;
  const std::vector<std::string_view> payloads = encrypted_payloads(current_body());
  if (scope_) {
    std::vector<Digest> digests;
    for (std::string_view p : rejected_payloads(failure.provider_detail, payloads)) {
      digests.push_back(payload_digest(*scope_, p));
    }
    memory_.remember(digests, Clock::now());
  }
  reactive_strips_ = payloads.size();
  override_ = std::move(copy);
  stripped_ = true;
  reactive_ = true;
  accepted_ = false;
  return true;
}

AttemptRepair::~AttemptRepair() {
  if (!stripped_ || !accepted_) return;
  std::string_view mode = "remembered";
  if (reactive_) {
    mode = "reactive";
    metrics::METRICS.encrypted_reasoning_stripped.fetch_add(1, std::memory_order_relaxed);
  } else if (proactive_) {
    mode = "proactive";
    metrics::METRICS.encrypted_reasoning_stripped_proactive.fetch_add(1, std::memory_order_relaxed);
  }
  boost::json::object line;
  line["event"] = "encrypted_reasoning_stripped";
  line["mode"] = mode;
  line["proactive_strips"] = proactive_strips_;
  line["reactive_strips"] = reactive_strips_;
  line["request_id"] = request_id_;
  line["provider"] = rung_.provider;
  line["deployment_id"] = rung_.deployment_id;
  diag::emit(line);
}

}  // namespace replay_repair
