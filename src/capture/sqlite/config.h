#pragma once
// The local store configuration given to the SQLite collector: the database
// path, the bindings that turn a record's scope into a storage policy, and
// the queue capacity that must match the delivery's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "jsonio/reader.h"

namespace capture::sqlite {

struct Scope {
  std::string user_id;
  std::string application_id;
  bool operator==(const Scope&) const = default;
};

struct Policy {
  Scope scope;
  bool enabled = false;
  std::uint64_t maximum_experiences = 0;
  std::uint64_t maximum_storage_bytes = 0;
  std::uint64_t maximum_experience_bytes = 0;
  std::uint64_t retention_seconds = 0;
  bool operator==(const Policy&) const = default;
};

struct Binding {
  std::string alias;
  Policy policy;
};

struct CaptureConfiguration {
  std::string database_path;
  std::vector<Binding> bindings;
  std::uint64_t queue_capacity = 0;
};

// Strict readers: every key required, unknown and repeated keys refused,
// objects or positional arrays.
void read_into(jsonio::Reader& r, Scope& out);
void read_into(jsonio::Reader& r, Policy& out);
void read_into(jsonio::Reader& r, Binding& out);
jsonio::Result<CaptureConfiguration> parse_configuration(std::string_view text);

inline constexpr std::string_view kInvalidConfiguration = "invalid local capture configuration";
inline constexpr std::string_view kBoundsMustMatch = "local delivery bounds must match";
inline constexpr std::string_view kInvalidBounded =
    "invalid bounded local gateway capture configuration";

// Reads `local_json` and matches its queue capacity with the delivery's;
// each refusal names the member and the rule after its fixed message.
common::Expected<CaptureConfiguration, std::string> read_configuration(
    std::string_view local_json, std::uint64_t delivery_maximum_records);

// Checks the path, the capacity and every binding; the policies of the
// enabled bindings in configuration order, or the first rule broken.
common::Expected<std::vector<Policy>, std::string> enabled_policies(
    const CaptureConfiguration& config);

}  // namespace capture::sqlite
