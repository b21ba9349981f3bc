/*
 * Turns the local store's JSON text into checked storage policies in two stages. Record tables tie
 * JSON keys to struct members for the parse, after which read_configuration compares the queue
 * capacity with the delivery's. enabled_policies then checks the path, the capacity and the
 * bindings in order, each beside those before it. The tables state no ranges, so a configuration
 * needs both calls before its policies are used.
 */
#include "capture/sqlite/config.h"

#include <optional>

#include "jsonio/error_text.h"
#include "jsonio/record.h"
#include "text/unicode.h"

namespace capture::sqlite {

namespace {

// An extra key stops the parse, so a misspelled setting is reported instead of being ignored.
constexpr jsonio::RecordRules kRefuse{.refuse_unknown_keys = true};

const jsonio::Record<Scope>& scope_record() {
  static const jsonio::Record<Scope> kRecord(
      "Scope",
      {
          jsonio::required("user_id", &Scope::user_id),
          jsonio::required("application_id", &Scope::application_id),
      },
      kRefuse);
  return kRecord;
}

const jsonio::Record<Policy>& policy_record() {
  static const jsonio::Record<Policy> kRecord(
      "Policy",
      {
          jsonio::required("scope", &Policy::scope),
          jsonio::required("enabled", &Policy::enabled),
          jsonio::required("maximum_experiences", &Policy::maximum_experiences),
          jsonio::required("maximum_storage_bytes", &Policy::maximum_storage_bytes),
          jsonio::required("maximum_experience_bytes", &Policy::maximum_experience_bytes),
          jsonio::required("retention_seconds", &Policy::retention_seconds),
      },
      kRefuse);
  return kRecord;
}

const jsonio::Record<Binding>& binding_record() {
  static const jsonio::Record<Binding> kRecord(
      "Binding",
      {
          jsonio::required("alias", &Binding::alias),
          jsonio::required("policy", &Binding::policy),
      },
      kRefuse);
  return kRecord;
}

const jsonio::Record<CaptureConfiguration>& configuration_record() {
  static const jsonio::Record<CaptureConfiguration> kRecord(
      "CaptureConfiguration",
      {
          jsonio::required("database_path", &CaptureConfiguration::database_path),
          jsonio::required("bindings", &CaptureConfiguration::bindings),
          jsonio::required("queue_capacity", &CaptureConfiguration::queue_capacity),
      },
      kRefuse);
  return kRecord;
}

// The limit counts bytes before trimming, and the trimmed text serves only this test, so outer
// blanks stay part of the name: " a" and "a" are two names.
bool valid_name(const std::string& s) {
  return s.size() <= 512 && !text::trim_white_space(s).empty();
}

// The rule the binding breaks, with the binding's index in `bindings`, or
// none when it is valid beside the ones before it.
std::optional<std::string> binding_fault(const std::vector<Binding>& earlier, const Binding& b) {
  const Policy& p = b.policy;
  // The earlier list holds the bindings already accepted, so its size is this one's index. Each
  // rule text starts inside the quoted member path: a blank alias in the third binding is reported
  // as bindings[2].alias.
  auto fault = [&](std::string_view rule) {
    return "`bindings[" + std::to_string(earlier.size()) + "]" + std::string(rule);
  };
  // Equality covers the enabled flag too, so a scope cannot be on in one binding and off in
  // another.
  for (const Binding& e : earlier) {
    // A scope bound twice must carry the same policy both times.
    if (e.policy.scope == p.scope && !(e.policy == p)) {
      return fault(".policy` must equal the policy of the earlier binding of its scope");
    }
  }
  if (!valid_name(b.alias)) return fault(".alias` must be a non-blank text of at most 512 bytes");
  if (!valid_name(p.scope.user_id)) {
    return fault(".policy.scope.user_id` must be a non-blank text of at most 512 bytes");
  }
  if (!valid_name(p.scope.application_id)) {
    return fault(".policy.scope.application_id` must be a non-blank text of at most 512 bytes");
  }
  if (p.maximum_experiences < 1 || p.maximum_experiences > 1'000'000) {
    return fault(".policy.maximum_experiences` must be from 1 to 1000000");
  }
  // The largest signed 64-bit value, which is also the largest integer SQLite stores.
  if (p.maximum_storage_bytes > 9'223'372'036'854'775'807ULL) {
    return fault(".policy.maximum_storage_bytes` must be at most 9223372036854775807");
  }
  // A maximum_storage_bytes of 0 passes the test above but is refused here, because no size is
  // both at least 1 and at most 0.
  if (p.maximum_experience_bytes < 1 || p.maximum_experience_bytes > p.maximum_storage_bytes) {
    return fault(".policy.maximum_experience_bytes` must be from 1 to `maximum_storage_bytes`");
  }
  if (p.retention_seconds < 1 || p.retention_seconds > 4'611'686'018'427'387'903ULL) {
    return fault(".policy.retention_seconds` must be from 1 to 4611686018427387903");
  }
  // Aliases are unique per user, across applications; another user may reuse one. An exact repeat
  // of a binding passes the scope check above and is refused here.
  for (const Binding& e : earlier) {
    if (e.policy.scope.user_id == p.scope.user_id && e.alias == b.alias) {
      return fault(".alias` must differ from the aliases of the user's earlier bindings");
    }
  }
  return std::nullopt;
}

}  // namespace

void read_into(jsonio::Reader& r, Scope& out) { scope_record().read(r, out); }
void read_into(jsonio::Reader& r, Policy& out) { policy_record().read(r, out); }
void read_into(jsonio::Reader& r, Binding& out) { binding_record().read(r, out); }

jsonio::Result<CaptureConfiguration> parse_configuration(std::string_view text) {
  return configuration_record().parse(text);
}

common::Expected<CaptureConfiguration, std::string> read_configuration(
    std::string_view local_json, std::uint64_t delivery_maximum_records) {
  auto config = parse_configuration(local_json);
  if (!config) {
    return common::unexpected(std::string(kInvalidConfiguration) + ": " + jsonio::text_in_member(config.error()));
  }
  // Only equality is tested here: 5000 on both sides passes and is refused later by
  // enabled_policies, whose limit is 4096.
  if (config->queue_capacity != delivery_maximum_records) {
    return common::unexpected(std::string(kBoundsMustMatch) +
                              ": `queue_capacity` must equal the configuration's `delivery.maximum_records`");
  }
  return std::move(config).value();
}

common::Expected<std::vector<Policy>, std::string> enabled_policies(
    const CaptureConfiguration& config) {
  auto refuse = [](std::string_view rule) {
    return common::unexpected(std::string(kInvalidBounded) + ": " + std::string(rule));
  };
  if (config.database_path.empty() || config.database_path.front() != '/') {
    return refuse("`database_path` must be an absolute path");
  }
  if (config.queue_capacity < 1 || config.queue_capacity > 4096) {
    return refuse("`queue_capacity` must be from 1 to 4096");
  }
  std::vector<Binding> earlier;
  std::vector<Policy> policies;
  // Disabled bindings are checked and remembered as well, so their aliases stay taken and the
  // reported index stays right. A scope enabled under two aliases adds its policy twice, with
  // equal contents.
  for (const Binding& b : config.bindings) {
    if (auto fault = binding_fault(earlier, b)) return refuse(*fault);
    earlier.push_back(b);
    if (b.policy.enabled) policies.push_back(b.policy);
  }
  return policies;
}

}  // namespace capture::sqlite
