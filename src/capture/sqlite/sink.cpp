#include "capture/sqlite/sink.h"

#include <limits>

#include "capture/sqlite/experience.h"
#include "capture/sqlite/open.h"
#include "capture/sqlite/schema.h"
#include "common/clock.h"

namespace capture::sqlite {

namespace {

// SQLite integers are signed: larger values are bound as the largest.
std::int64_t as_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The prepared form: a row, or nothing to store.
struct PreparedRow : delivery::Prepared {
  std::optional<Pending> row;
  std::uint64_t size() const override { return row ? row->payload.size() : 0; }
};

// Runs the expiry and window deletes for one scope; the number of rows
// deleted, or none on failure.
std::optional<int> prune(const Connection& db, const Policy& p) {
  Statement expire(db, kExpire);
  if (!expire.bind(1, p.scope.user_id) || !expire.bind(2, p.scope.application_id) ||
      !expire.bind(3, common::unix_seconds_now()) || expire.step() != SQLITE_DONE) {
    return std::nullopt;
  }
  int deleted = sqlite3_changes(db.get());
  Statement window(db, kWindow);
  if (!window.bind(1, p.scope.user_id) || !window.bind(2, p.scope.application_id) ||
      !window.bind(3, as_signed(p.maximum_experiences)) ||
      !window.bind(4, as_signed(p.maximum_storage_bytes)) || window.step() != SQLITE_DONE) {
    return std::nullopt;
  }
  return deleted + sqlite3_changes(db.get());
}

// Failures that another try may not meet: a busy or locked database, a full
// or failing disk, no memory. Anything else (a table of another shape, a
// constraint, a read-only or corrupt file) stays.
bool passing_failure(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

}  // namespace

delivery::Preparation SqliteSink::prepare(const delivery::CaptureRecord& record,
                                          std::uint64_t maximum_record_bytes) {
  Prepared p = prepare_experience(record, policies_, maximum_record_bytes);
  switch (p.outcome) {
    case Outcome::row: {
      auto prepared = std::make_unique<PreparedRow>();
      prepared->row = std::move(p.row);
      return delivery::Preparation::of(std::move(prepared));
    }
    case Outcome::nothing:
    case Outcome::unbound:
      // Records of scopes no binding covers are not the store's to keep.
      return delivery::Preparation::of(std::make_unique<PreparedRow>());
    case Outcome::cannot:
      break;
  }
  return delivery::Preparation::reject();
}

delivery::Outcome SqliteSink::commit(const Pending& row) {
  const Connection& db = connection_;
  auto failed = [&db] {
    return passing_failure(sqlite3_extended_errcode(db.get())) ? delivery::Outcome::retry
                                                                : delivery::Outcome::refused;
  };
  if (!db.exec("BEGIN DEFERRED")) return failed();
  bool ok = false;
  std::optional<int> deleted;
  {
    Statement insert(db, kInsert);
    const Policy& p = row.policy;
    ok = insert.bind(1, row.experience_id) && insert.bind(2, p.scope.user_id) &&
         insert.bind(3, p.scope.application_id) && insert.bind(4, row.response_id) &&
         insert.bind(5, as_signed(row.captured_at)) &&
         insert.bind(6, as_signed(saturating_add(row.captured_at, p.retention_seconds))) &&
         insert.bind(7, as_signed(row.payload.size())) && insert.bind(8, row.payload) &&
         insert.step() == SQLITE_DONE;
  }
  if (ok) {
    deleted = prune(db, row.policy);
    ok = deleted.has_value() && db.exec("COMMIT");
  }
  if (!ok) {
    // Read before the rollback replaces it.
    const delivery::Outcome outcome = failed();
    if (sqlite3_get_autocommit(db.get()) == 0) db.exec("ROLLBACK");
    return outcome;
  }
  if (*deleted > 0 && truncate_wal(db) != SQLITE_OK) ++maintenance_failures_;
  return delivery::Outcome::accepted;
}

std::vector<delivery::Outcome> SqliteSink::deliver(const std::vector<delivery::Prepared*>& batch) {
  std::vector<delivery::Outcome> outcomes;
  outcomes.reserve(batch.size());
  for (delivery::Prepared* item : batch) {
    const auto& prepared = static_cast<const PreparedRow&>(*item);
    outcomes.push_back(prepared.row ? commit(*prepared.row) : delivery::Outcome::accepted);
  }
  return outcomes;
}

bool SqliteSink::maintain() {
  for (const Policy& p : policies_) {
    if (!prune(connection_, p)) return false;
    if (truncate_wal(connection_) != SQLITE_OK) return false;
  }
  return true;
}

std::uint64_t SqliteSink::take_maintenance_failures() {
  return std::exchange(maintenance_failures_, 0);
}

common::Expected<std::unique_ptr<SqliteSink>, std::string> open_sink(
    const CaptureConfiguration& config, bool has_spill) {
  auto policies = enabled_policies(config);
  if (!policies) return common::unexpected(std::move(policies).error());
  if (policies->empty()) return std::unique_ptr<SqliteSink>();
  auto db = open_database(config.database_path);
  if (!db) return common::unexpected(std::move(db).error());
  auto sink = std::make_unique<SqliteSink>(std::move(policies).value(), std::move(db).value());
  if (!sink->maintain()) return common::unexpected(std::string(kPruneFailed));
  // Refused only now, so the file exists, set up and pruned, afterwards.
  if (has_spill) return common::unexpected(std::string(kSpillRefused));
  return sink;
}

}  // namespace capture::sqlite
