#include "capture/sqlite/config.h"

#include "jsonio/record.h"
#include "text/unicode.h"

namespace capture::sqlite {

namespace {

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

bool valid_name(const std::string& s) {
  return s.size() <= 512 && !text::trim_white_space(s).empty();
}

bool binding_valid(const std::vector<Binding>& earlier, const Binding& b) {
  const Policy& p = b.policy;
  for (const Binding& e : earlier) {
    // A scope bound twice must carry the same policy both times.
    if (e.policy.scope == p.scope && !(e.policy == p)) return false;
  }
  if (!valid_name(b.alias) || !valid_name(p.scope.user_id) || !valid_name(p.scope.application_id)) {
    return false;
  }
  if (p.maximum_experiences < 1 || p.maximum_experiences > 1'000'000) return false;
  if (p.maximum_experience_bytes < 1 || p.maximum_experience_bytes > p.maximum_storage_bytes ||
      p.maximum_storage_bytes > 9'223'372'036'854'775'807ULL) {
    return false;
  }
  if (p.retention_seconds < 1 || p.retention_seconds > 4'611'686'018'427'387'903ULL) return false;
  for (const Binding& e : earlier) {
    if (e.policy.scope.user_id == p.scope.user_id && e.alias == b.alias) return false;
  }
  return true;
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
  if (!config) return common::unexpected(std::string(kInvalidConfiguration));
  if (config->queue_capacity != delivery_maximum_records) {
    return common::unexpected(std::string(kBoundsMustMatch));
  }
  return std::move(config).value();
}

common::Expected<std::vector<Policy>, std::string> enabled_policies(
    const CaptureConfiguration& config) {
  auto refuse = [] { return common::unexpected(std::string(kInvalidBounded)); };
  if (config.database_path.empty() || config.database_path.front() != '/' ||
      config.queue_capacity < 1 || config.queue_capacity > 4096) {
    return refuse();
  }
  std::vector<Binding> earlier;
  std::vector<Policy> policies;
  for (const Binding& b : config.bindings) {
    if (!binding_valid(earlier, b)) return refuse();
    earlier.push_back(b);
    if (b.policy.enabled) policies.push_back(b.policy);
  }
  return policies;
}

}  // namespace capture::sqlite
