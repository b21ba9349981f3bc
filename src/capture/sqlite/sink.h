#pragma once
// The local SQLite store as a delivery destination: one transaction per
// record that inserts its row and prunes its scope to the policy, and a
// maintenance pass over every policy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/delivery/sink.h"
#include "capture/sqlite/config.h"
#include "capture/sqlite/pending.h"
#include "capture/sqlite/connection.h"
#include "common/expected.h"

namespace capture::sqlite {

class SqliteSink : public delivery::Sink {
 public:
  SqliteSink(std::vector<Policy> policies, Connection connection)
      : policies_(std::move(policies)), connection_(std::move(connection)) {}

  // delivery::Sink
  delivery::Preparation prepare(const delivery::CaptureRecord& record,
                                std::uint64_t maximum_record_bytes) override;
  std::vector<delivery::Outcome> deliver(const std::vector<delivery::Prepared*>& batch) override;
  bool maintain() override;
  std::uint64_t take_maintenance_failures() override;

  // Writes one row and prunes its scope in one transaction.
  delivery::Outcome commit(const Pending& row);

  const std::vector<Policy>& policies() const { return policies_; }
  const Connection& connection() const { return connection_; }

 private:
  std::vector<Policy> policies_;
  Connection connection_;
  std::uint64_t maintenance_failures_ = 0;
};

// The rest of the SQLite collector's construction after its collector
// configuration was checked: the local configuration's binding checks, the
// database, one pruning pass and the spill refusal. A null sink when no
// binding is enabled (nothing is touched then).
common::Expected<std::unique_ptr<SqliteSink>, std::string> open_sink(
    const CaptureConfiguration& config, bool has_spill);

inline constexpr std::string_view kPruneFailed = "cannot prune local capture database";
inline constexpr std::string_view kSpillRefused =
    "capture spill requires a destination that accepts split records";

}  // namespace capture::sqlite
