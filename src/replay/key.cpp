#include "replay/key.h"

#include <functional>
#include <random>

#include "jsonio/record.h"
#include "jsonio/value_reader.h"

namespace replay {

namespace {

const jsonio::Record<ReplayKey>& record() {
  static const jsonio::Record<ReplayKey> kRecord(
      "ReplayKey", {
                       jsonio::required("organization_id", &ReplayKey::organization_id),
                       jsonio::required("identity_id", &ReplayKey::identity_id),
                       jsonio::required("surface", &ReplayKey::surface),
                       jsonio::required("alias_revision_id", &ReplayKey::alias_revision_id),
                       jsonio::required("caller_operation_sha256", &ReplayKey::caller_operation_sha256),
                       jsonio::required("canonical_request_sha256", &ReplayKey::canonical_request_sha256),
                       jsonio::optional("guardrail_revision", &ReplayKey::guardrail_revision),
                   });
  return kRecord;
}

std::size_t process_seed() {
  static const std::size_t kSeed = [] {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  }();
  return kSeed;
}

void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

}  // namespace

bool ReplayKey::same_operation(const ReplayKey& o) const {
  return organization_id == o.organization_id && identity_id == o.identity_id && surface == o.surface &&
         alias_revision_id == o.alias_revision_id && caller_operation_sha256 == o.caller_operation_sha256;
}

std::size_t ReplayKeyHash::operator()(const ReplayKey& k) const {
  std::hash<std::string> text;
  std::size_t h = process_seed();
  for (const std::string* field : {&k.organization_id, &k.identity_id, &k.surface, &k.alias_revision_id,
                                   &k.caller_operation_sha256, &k.canonical_request_sha256}) {
    mix(h, text(*field));
  }
  mix(h, k.guardrail_revision ? text(*k.guardrail_revision) : 0x5bd1e995);
  return h;
}

jsonio::Result<ReplayKey> read_replay_key(const boost::json::value& value) {
  if (const boost::json::array* a = value.if_array(); a != nullptr && a->size() != 7) {
    return common::unexpected(jsonio::Error{
        "invalid length " + std::to_string(a->size()) + ", expected struct ReplayKey with 7 elements", 0, 0});
  }
  return jsonio::read_value<ReplayKey>(
      value, [](jsonio::Reader& r, ReplayKey& out) { record().read(r, out, jsonio::Source::value); });
}

}  // namespace replay
