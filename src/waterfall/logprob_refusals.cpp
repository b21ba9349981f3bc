/*
 * Keeps one process-wide set of rungs that refused injected logprobs and tests a route against it.
 * A rung is reduced to a text key; a refusal stores that key, and the route test builds the same
 * key to look it up. The set's mutex is held for one lookup or insert at a time, so a route test
 * is no snapshot of the set.
 */
#include "waterfall/logprob_refusals.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/sha256.h"

namespace waterfall {

namespace {

struct RefusedSet {
  std::mutex mutex;
  std::unordered_set<std::string> keys;
};

RefusedSet& refused_set() {
  static RefusedSet set;
  return set;
}

}  // namespace

std::string logprob_rung_key(const deployment_wire::DeploymentWire& rung) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(rung.headers.size());
  for (const auto& [name, value] : rung.headers) pairs.emplace_back(name, value);
  // Sorting makes the key independent of the order in which the headers are held.
  std::sort(pairs.begin(), pairs.end());
  std::string material;
  for (const auto& [name, value] : pairs) {
    material.append(name);
    material.push_back('\0');
    material.append(value);
    material.push_back('\0');
  }
  std::string key;
  // 67 is three line feeds plus the 64 hex digits of a SHA-256.
  key.reserve(rung.deployment_id.size() + rung.url.size() + rung.model_id.size() + 67);
  key.append(rung.deployment_id).push_back('\n');
  key.append(rung.url).push_back('\n');
  key.append(rung.model_id).push_back('\n');
  key.append(common::sha256_hex(material));
  return key;
}

bool logprobs_refused(std::string_view key) {
  RefusedSet& set = refused_set();
  std::lock_guard lock(set.mutex);
  return set.keys.contains(std::string(key));
}

void remember_logprobs_refused(std::string key) {
  RefusedSet& set = refused_set();
  std::lock_guard lock(set.mutex);
  // The size is tested before the insert, so at 4096 keys even one already held empties the set
  // first.
  if (set.keys.size() >= kMaxRefusedRungs) set.keys.clear();
  set.keys.insert(std::move(key));
}

bool route_may_inject_logprobs(const std::vector<deployment_wire::DeploymentWire>& rungs) {
  for (const auto& rung : rungs) {
    // The key is hashed last, only for rungs that pass the cheap tests.
    if (rung.capture_logprobs && !rung.billing_customer_managed && rung.dialect == "openai_compatible" &&
        !rung.upstream_body && !logprobs_refused(logprob_rung_key(rung))) {
      return true;
    }
  }
  return false;
}

}  // namespace waterfall
