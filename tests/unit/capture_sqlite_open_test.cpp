/*
 * Exercises open_database, which judges the path and file permissions, looks at the tables already
 * there, and only then sets up the capture tables. The tests prepare files through a plain SQLite
 * connection, open them, and compare the exact error text, with an empty string for success.
 * Because the messages differ by stage, they also show which check came first. The helpers for
 * comparing table definitions and checking a private file are tested on their own as well.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "capture/sqlite/open.h"
#include "capture/sqlite/schema.h"
#include "support/temp_dir.h"

namespace {

using namespace capture::sqlite;
using testing_support::TempDir;

constexpr const char* kForeign =
    "unsupported local capture database schema; preserve this file and use a fresh traffic database";

// Builds a database file with `sql` through a plain connection, mode 0600.
void make_database(const std::string& path, const std::string& sql) {
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
  // incomplete file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  // The mode is set explicitly after closing because SQLite creates files under the umask. With
  // umask 022 the file would be 0644, and open_database refuses anything not owner-only.
  sqlite3_close(db);
  ::chmod(path.c_str(), 0600);
}

// Passing false gives complete tables without the version row, which must be refused differently
// from missing tables.
std::string trace_tables(bool with_row = true) {
  std::string sql;
  for (const TableSchema& t : kTraceTables) sql += std::string(t.definition) + ";";
  if (with_row) sql += "INSERT INTO trace_store_schema VALUES (1);";
  return sql;
}

// The handle is dropped on return, so a successful open does not keep the file in use for the next
// step.
std::string error_of(const std::string& path) {
  auto db = open_database(path);
  return db.has_value() ? std::string() : db.error();
}

TEST(LocalStoreOpen, FreshPathIsCreatedPrivateAndSetUp) {
  TempDir dir;
  const std::string path = dir.file("captures.db");
  auto db = open_database(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0077 covers all group and other bits, so a single one of them set fails the test.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  Statement mode(*db, "PRAGMA journal_mode");
  ASSERT_EQ(mode.step(), SQLITE_ROW);
  EXPECT_EQ(mode.column_text(0), std::optional<std::string>("wal"));
  EXPECT_EQ(query_integer(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                               "('gateway_captures','gateway_capture_scope_sequence')"),
            2);
  // Opening again finds the same file set up.
  db = open_database(path);
  // The right side is evaluated before the old handle is replaced, so the second open meets a file
  // that still has a live connection.
  EXPECT_TRUE(db.has_value());
}

TEST(LocalStoreOpen, PathChecks) {
  TempDir dir;
  const std::string target = dir.file("real.db");
  // A table of this shape would later fail setup with another message. Getting the path message
  // for the symlink to it shows that the path is judged before the contents.
  make_database(target, "CREATE TABLE gateway_captures (x);");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.db").c_str()), 0);
  ::mkdir(dir.file("sub").c_str(), 0700);
  // A symlink is refused as the file itself but accepted in the directory part: sublink/fresh.db
  // opens.
  ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("sublink").c_str()), 0);
  // Not a usable database either, yet the expected error is about permissions, since 0640 lets the
  // group read.
  std::ofstream(dir.file("shared.db")).put('\0');
  ::chmod(dir.file("shared.db").c_str(), 0640);
  make_database(dir.file("walled.db"), "CREATE TABLE gateway_captures (x);");
  // The main file is private and only its write-ahead log is readable by others. The log can hold
  // captured rows too, so its mode alone is enough for refusal.
  std::ofstream(dir.file("walled.db-wal")).close();
  ::chmod(dir.file("walled.db-wal").c_str(), 0644);
  ::mkdir(dir.file("dir.db").c_str(), 0700);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/", "cannot resolve local capture storage directory"},
      {dir.file("missing/x.db"), "cannot resolve local capture storage directory"},
      {dir.file("real.db/x.db"), "cannot resolve local capture storage directory"},
      {dir.file(".."), "invalid local capture storage filename"},
      {dir.file("link.db"), "local capture storage must be a regular file, not a symlink"},
      {dir.file("dir.db"), "local capture storage must be a regular file, not a symlink"},
      {dir.file("shared.db"), "local capture storage requires owner-only file permissions"},
      {dir.file("walled.db"), "local capture storage requires owner-only file permissions"},
      {dir.file("sublink/fresh.db"), ""},
      {dir.file("sub/./../sub/other.db"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.path), c.error) << c.path;
}

// An unknown table makes the whole file foreign, and a name that merely begins like a gateway
// table, in whatever case, does not pass.
TEST(LocalStoreOpen, ForeignTablesAreRefused) {
  TempDir dir;
  const std::string own = std::string(kSetup);
  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {"CREATE TABLE notes (x);", kForeign},
      {"CREATE TABLE Gateway_Captures_Old (x);", kForeign},
      // SQLite's own tables, views and indexes of any name are not refused.
      {own + "CREATE INDEX notes ON gateway_captures(payload); CREATE VIEW notes2 AS SELECT 1; "
             "ANALYZE;",
       ""},
      // A gateway table of another shape is not compared; it fails only when
      // the index cannot be made on it.
      {"CREATE TABLE gateway_captures (user_id, application_id, sequence);", ""},
      {"CREATE TABLE gateway_captures (x);", "local gateway capture database operation failed"},
  };
  // Numbers the files, so that no case sees tables left by an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("db" + std::to_string(n++));
    make_database(path, c.sql);
    EXPECT_EQ(error_of(path), c.error) << c.sql;
  }
}

// Trace and project tables may share the file, but must be complete, carry their version row and,
// as the trace cases show, match the known definitions. Differences in white space and keyword
// case are tolerated; a missing STRICT is not.
TEST(LocalStoreOpen, SiblingStoresAreChecked) {
  TempDir dir;
  std::string reformatted;
  for (const TableSchema& t : kTraceTables) {
    std::string def(t.definition);
    for (char& c : def) {
      if (c == ' ') c = '\n';
    }
    // Keywords in another case; table names stay as SQLite matches them.
    for (auto [from, to] : {std::pair{"CREATE", "create"}, {"TEXT", "text"}, {"STRICT", "Strict"}}) {
      // The search can resume at the same position because the replacement differs in case and no
      // longer matches; otherwise the loop would not end.
      for (std::size_t at = def.find(from); at != std::string::npos; at = def.find(from, at)) {
        def.replace(at, std::string_view(from).size(), to);
      }
    }
    reformatted += def + ";";
  }
  std::string no_strict = trace_tables();
  // 30 is the length of the searched text, up to and including STRICT. If the schema's wording
  // changes, find returns npos and replace throws, so this line must follow the schema.
  no_strict.replace(no_strict.find("payload TEXT NOT NULL ) STRICT"), 30, "payload TEXT NOT NULL )");
  std::string project;
  for (const TableSchema& t : kProjectTables) project += std::string(t.definition) + ";";

  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {trace_tables(), ""},
      {reformatted + "INSERT INTO trace_store_schema VALUES (1);", ""},
      {no_strict, "incompatible trace table definition; preserve this traffic database"},
      {std::string(kTraceTables[1].definition) + ";" + std::string(kTraceTables[2].definition) + ";",
       "incomplete trace import schema; preserve this traffic database"},
      {trace_tables(false), "unsupported trace import schema; use a matching Tessaline release"},
      {trace_tables() + "INSERT INTO trace_store_schema VALUES (1);",
       "local gateway capture database operation failed"},
      {project + "INSERT INTO project_store_schema VALUES (1);", ""},
      {project, "unsupported project schema; use a matching Tessaline release"},
      {std::string(kProjectTables[0].definition) + ";",
       "incomplete project schema; preserve this traffic database"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("db" + std::to_string(n++));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Runs the SQL here instead of through make_database, which asserts success, because one case
    // has SQL that may itself be rejected.
    int rc = sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::chmod(path.c_str(), 0600);
    if (rc != SQLITE_OK) {
      // The version table refuses a second row of 1; nothing to check then.
      EXPECT_EQ(c.error, "local gateway capture database operation failed");
      continue;
    }
    EXPECT_EQ(error_of(path), c.error) << c.sql.substr(0, 80);
  }
}

// Runs of white space become one space, the ends are trimmed and letters are lowered. Spaces are
// not inserted or removed around brackets, so "x(a)" and "x ( a )" stay different.
TEST(LocalStoreOpen, DefinitionsAreComparedNormalised) {
  EXPECT_EQ(normalize_definition("  CREATE\tTABLE\n\n x ( a )  "), "create table x ( a )");
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xA0
  // escape.
  EXPECT_EQ(normalize_definition("A\xC2\xA0" "B"), "a b");  // no-break space is white space
  EXPECT_NE(normalize_definition("x(a)"), normalize_definition("x ( a )"));
}

TEST(LocalStoreOpen, WriteLockHeldElsewhereFailsSetup) {
  TempDir dir;
  const std::string path = dir.file("locked.db");
  // These three columns are enough for setup to succeed, which leaves the lock as the only reason
  // for failure.
  make_database(path, "CREATE TABLE gateway_captures (user_id, application_id, sequence);");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // A write lock that still lets readers in: the checks pass, setup waits
  // 100 ms and fails.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(error_of(path), "local gateway capture database operation failed");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same file opens once the lock is gone, so the failed attempt left nothing behind that
  // blocks a later one.
  EXPECT_EQ(error_of(path), "");
}

// The second argument says whether a missing file is acceptable: true passes it, false reports it
// as an error.
TEST(LocalStoreOpen, RequirePrivateFile) {
  TempDir dir;
  EXPECT_TRUE(require_private_file(dir.file("none"), true).has_value());
  auto missing = require_private_file(dir.file("none"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot inspect local capture storage permissions");
}

}  // namespace
