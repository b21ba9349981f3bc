/*
 * Tests the sink that writes experience rows to SQLite and keeps each scope within its limits.
 * Most tests commit hand-made rows and inspect the table: a commit inserts, prunes by count, bytes
 * and age, and truncates the write-ahead log after deleting. Second connections act as other
 * processes to provoke busy locks and blocked truncation. The last two tests cover open_sink's
 * order of checks and the whole path from a submitted record through the delivery worker to the
 * table.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "capture/delivery/delivery.h"
#include "capture/sqlite/sink.h"
#include "capture/sqlite/open.h"
#include "common/clock.h"
#include "support/fake_capture_record.h"
#include "support/temp_dir.h"

namespace {

using namespace capture::sqlite;
using capture::delivery::Outcome;
using capture::delivery::ResponseView;
using capture::sqlite::Pending;
using testing_support::submit_wait;
using testing_support::kLongWindow;
using testing_support::FakeRecord;
using testing_support::TempDir;

// The limit per experience is capped at the storage limit, so with 1,000 bytes of storage it is
// 1,000 and not 100,000.
Policy policy(std::string user, std::uint64_t experiences = 10, std::uint64_t storage = 1'000'000,
              std::uint64_t retention = 3600) {
  Policy p;
  p.scope = {std::move(user), "app"};
  p.enabled = true;
  p.maximum_experiences = experiences;
  p.maximum_storage_bytes = storage;
  p.maximum_experience_bytes = std::min<std::uint64_t>(storage, 100'000);
  p.retention_seconds = retention;
  return p;
}

// Builds the row directly, bypassing prepare_experience, so payload size and age can be chosen
// freely. The default time is taken anew at each call. Both ids derive from the same text, so
// distinct ids never collide by accident.
Pending row(const Policy& p, std::string id, std::size_t payload_bytes = 10,
            std::uint64_t captured_at = static_cast<std::uint64_t>(common::unix_seconds_now())) {
  return Pending{p, std::string(payload_bytes, 'x'), "experience-" + id, "resp-" + id, captured_at};
}

class SqliteSinkTest : public ::testing::Test {
 protected:
  // The connection moves into the sink, so later checks go through sink.connection() or open the
  // file again.
  std::unique_ptr<SqliteSink> make(std::vector<Policy> policies) {
    auto db = capture::sqlite::open_database(path_);
    EXPECT_TRUE(db.has_value());
    return std::make_unique<SqliteSink>(std::move(policies), std::move(db).value());
  }

  // The default condition "1" is true for every row.
  std::int64_t count(const SqliteSink& sink, const std::string& where = "1") {
    return *capture::sqlite::query_integer(sink.connection(),
                                                "SELECT COUNT(*) FROM gateway_captures WHERE " + where);
  }

  // Through a connection of its own, for a sink the worker thread owns.
  std::int64_t count_file() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM gateway_captures", -1, &st, nullptr);
    // Gives -1 when the query can't run, so a failure is not mistaken for an empty table.
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // Tells a missing log, -1, from a truncated one, 0.
  std::int64_t wal_size() {
    struct stat st{};
    if (::stat((path_ + "-wal").c_str(), &st) != 0) return -1;
    return st.st_size;
  }

  // Must stay declared before path_, whose initializer calls it; members are initialized in order
  // of declaration.
  TempDir dir_;
  std::string path_ = dir_.file("captures.db");
};

// The rows may share one captured second, and still it is the first one committed, resp-0, that
// has to go.
TEST_F(SqliteSinkTest, WindowKeepsTheNewestRowsByCount) {
  Policy p = policy("u", 2);
  auto sink = make({p});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sink->commit(row(p, std::to_string(i))), Outcome::accepted);
  EXPECT_EQ(count(*sink), 2);
  EXPECT_EQ(count(*sink, "response_id='resp-0'"), 0);
}

// Three rows of 400 bytes make 1,200, over the limit of 1,000; dropping the oldest leaves 800.
TEST_F(SqliteSinkTest, WindowKeepsTheNewestRowsByBytes) {
  Policy p = policy("u", 10, 1000);
  auto sink = make({p});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sink->commit(row(p, std::to_string(i), 400)), Outcome::accepted);
  EXPECT_EQ(count(*sink), 2);
  EXPECT_EQ(*capture::sqlite::query_integer(sink->connection(),
                                                  "SELECT SUM(payload_bytes) FROM gateway_captures"),
            800);
}

TEST_F(SqliteSinkTest, ExpiredRecordIsInsertedAndDeletedAndTheWalTruncated) {
  Policy p = policy("u", 10, 1'000'000, 60);
  auto sink = make({p});
  ASSERT_EQ(sink->commit(row(p, "fresh")), Outcome::accepted);
  // Exactly 60 seconds old under a retention of 60, so the boundary itself counts as expired. The
  // commit still answers accepted, although the row is gone at once.
  ASSERT_EQ(sink->commit(row(p, "old", 10, static_cast<std::uint64_t>(common::unix_seconds_now()) - 60)), Outcome::accepted);
  EXPECT_EQ(count(*sink), 1);
  // Measured while the sink is open, because SQLite normally removes the log when the last
  // connection closes, and the result would then be -1.
  EXPECT_EQ(wal_size(), 0);
  EXPECT_EQ(sink->take_maintenance_failures(), 0u);
}

// Scope a is limited to one row, so its second commit prunes a1, while b's row stays. A duplicate
// of either id is accepted but adds no row.
TEST_F(SqliteSinkTest, ScopesArePrunedApartAndDuplicatesIgnored) {
  Policy a = policy("a", 1);
  Policy b = policy("b", 5);
  auto sink = make({a, b});
  ASSERT_EQ(sink->commit(row(b, "b1")), Outcome::accepted);
  ASSERT_EQ(sink->commit(row(a, "a1")), Outcome::accepted);
  ASSERT_EQ(sink->commit(row(a, "a2")), Outcome::accepted);
  EXPECT_EQ(count(*sink, "user_id='a'"), 1);
  EXPECT_EQ(count(*sink, "user_id='b'"), 1);
  // The same experience twice, and a second experience with a known response id.
  ASSERT_EQ(sink->commit(row(b, "b1")), Outcome::accepted);
  Pending again = row(b, "b2");
  again.response_id = "resp-b1";
  ASSERT_EQ(sink->commit(again), Outcome::accepted);
  EXPECT_EQ(count(*sink, "user_id='b'"), 1);
}

TEST_F(SqliteSinkTest, ReaderElsewhereMakesTruncationBusy) {
  Policy p = policy("u", 1);
  auto sink = make({p});
  ASSERT_EQ(sink->commit(row(p, "1")), Outcome::accepted);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock in SQLite; the SELECT starts the read and pins a snapshot.
  // Truncating the log has to wait for such readers.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM gateway_captures;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The commit that deletes a row succeeds; truncating the log cannot.
  EXPECT_EQ(sink->commit(row(p, "2")), Outcome::accepted);
  // The limit of 1 makes this commit delete a row and so attempt the truncation. Its failure is
  // only counted, since the row itself is safely committed.
  EXPECT_EQ(sink->take_maintenance_failures(), 1u);
  EXPECT_FALSE(sink->maintain());
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // With the reader gone, maintenance alone can finish the truncation without another commit.
  EXPECT_TRUE(sink->maintain());
}

TEST_F(SqliteSinkTest, FailedWriteRollsBack) {
  Policy p = policy("u");
  auto sink = make({p});
  ASSERT_TRUE(sink->connection().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON gateway_captures WHEN NEW.response_id='resp-bad' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  ASSERT_EQ(sink->commit(row(p, "ok")), Outcome::accepted);
  // A trigger's abort answers the same every time.
  EXPECT_EQ(sink->commit(row(p, "bad")), Outcome::refused);
  EXPECT_EQ(count(*sink), 1);
  // RAISE(ABORT) undoes the statement but leaves the transaction open. Autocommit being on again
  // shows that the sink rolled back; without that, the next BEGIN would fail.
  EXPECT_NE(sqlite3_get_autocommit(sink->connection().get()), 0);
}

TEST_F(SqliteSinkTest, LastingAndPassingFailuresAreToldApart) {
  Policy p = policy("u");
  auto sink = make({p});
  // Another process holds the write lock: busy now, fine later.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Another writer's lock is temporary, so the answer is retry, and the same row is accepted below
  // once the lock is released.
  EXPECT_EQ(sink->commit(row(p, "busy")), Outcome::retry);
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  EXPECT_EQ(sink->commit(row(p, "busy")), Outcome::accepted);
  // The table was replaced by one of another shape: no try will succeed.
  ASSERT_EQ(sqlite3_exec(writer, "DROP TABLE gateway_captures; CREATE TABLE gateway_captures(x)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
  // The table no longer has the columns the insert needs, so repeating the commit can't help and
  // the answer is refused instead of retry.
  EXPECT_EQ(sink->commit(row(p, "shape")), Outcome::refused);
}

TEST_F(SqliteSinkTest, OpenSinkOrder) {
  CaptureConfiguration config{path_, {Binding{"a", policy("u")}}, 4};
  // No enabled binding: nothing is touched, spill or not.
  CaptureConfiguration disabled{dir_.file("missing/x.db"), {Binding{"a", policy("u")}}, 4};
  disabled.bindings[0].policy.enabled = false;
  auto none = open_sink(disabled, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  auto spilled = open_sink(config, true);
  ASSERT_FALSE(spilled.has_value());
  EXPECT_EQ(spilled.error(), "capture spill requires a destination that accepts split records");
  // The file exists although spilling was refused, so the database is opened before the spill
  // check.
  EXPECT_EQ(::access(path_.c_str(), F_OK), 0);

  auto sink = open_sink(config, false);
  ASSERT_TRUE(sink.has_value());
  ASSERT_NE(*sink, nullptr);

  CaptureConfiguration relative{"x.db", {Binding{"a", policy("u")}}, 4};
  auto bad = open_sink(relative, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "invalid bounded local gateway capture configuration: `database_path` must be an absolute path");
}

TEST_F(SqliteSinkTest, RecordsThroughDeliveryReachTheTable) {
  Policy p = policy("user-1", 10);
  // The helper's scope uses "app"; without this line no record below would match the policy.
  p.scope.application_id = "app-1";
  auto sink = make({p});
  capture::delivery::Limits limits{4, 100'000, 10'000};
  // The sink moves into the delivery, whose worker then owns the connection. From here on rows are
  // counted with count_file.
  auto delivery = capture::delivery::Delivery::start(
      limits, capture::delivery::local_store_reserve(limits.maximum_record_bytes), std::move(sink), kLongWindow);
  ASSERT_TRUE(delivery.has_value());

  auto stored = std::make_unique<FakeRecord>();
  stored->response_kind = ResponseView::Kind::json;
  stored->body = boost::json::object{{"id", "resp-1"}};
  // The current time keeps the record within the 3,600 seconds of retention, so it isn't pruned as
  // soon as it is written.
  stored->at = static_cast<double>(common::unix_seconds_now());
  auto failed = std::make_unique<FakeRecord>();
  failed->id = "req-2";
  failed->response_kind = ResponseView::Kind::json;
  failed->status = 500;
  auto unbound = std::make_unique<FakeRecord>();
  unbound->id = "req-3";
  unbound->record_scope.identity_id = "someone-else";
  auto too_large = std::make_unique<FakeRecord>();
  too_large->id = "req-4";
  too_large->response_kind = ResponseView::Kind::json;
  // 20,000 characters fit the policy's limit of 100,000 bytes per experience, so it is the
  // delivery's smaller limit that makes this record fail.
  too_large->body = boost::json::object{{"id", "resp-4"}, {"text", std::string(20'000, 'x')}};

  EXPECT_TRUE(submit_wait(**delivery, std::move(stored), nullptr, nullptr));
  EXPECT_TRUE(submit_wait(**delivery, std::move(failed), nullptr, nullptr));
  EXPECT_TRUE(submit_wait(**delivery, std::move(unbound), nullptr, nullptr));
  EXPECT_FALSE(submit_wait(**delivery, std::move(too_large), nullptr, nullptr));
  EXPECT_EQ(count_file(), 1);
  auto counts = (*delivery)->counts();
  // The status 500 record and the one from another identity count as successes along with the
  // stored one: having nothing to store is not a failure.
  EXPECT_EQ(counts.success, 3u);
  EXPECT_EQ(counts.failure, 1u);
  (*delivery)->close();
  // The worker may still be running after close, so joining is polled for at most three seconds,
  // which keeps a stuck worker from hanging the test.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!(*delivery)->join_if_finished() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Fails if the wait timed out; otherwise it also shows that asking again after a finished join
  // still gives true.
  EXPECT_TRUE((*delivery)->join_if_finished());
}

}  // namespace
