/*
 * Opens the local store's database file after checking its path, its permissions and the tables it
 * already holds. open_database resolves the directory, inspects the side files, creates the
 * database file if it is absent, inspects it, and then lets SQLite open it. The setup statements
 * run last, so a file whose tables are refused gets none of them. Failures come back as fixed
 * texts, without SQLite's own messages.
 */
#include "capture/sqlite/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "capture/sqlite/schema.h"
#include "text/unicode.h"

namespace capture::sqlite {

namespace {

common::Unexpected<std::string> fail(std::string_view message) {
  return common::unexpected(std::string(message));
}

struct Resolved {
  std::string path;
  std::string_view error;
};

// The canonical parent joined with the last component.
Resolved resolve(std::string_view path) {
  constexpr std::string_view kNoDirectory = "cannot resolve local capture storage directory";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // Empty and "." parts are dropped but ".." stays for realpath, which follows links before
    // going up. The path /a//b/./c.db gives the parent /a/b/ and the name c.db.
    if (!part.empty() && part != ".") parts.push_back(part);
    i = slash + 1;
  }
  if (parts.empty()) return {{}, kNoDirectory};
  std::string parent = path.starts_with('/') ? "/" : "";
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    parent.append(parts[k]);
    parent.push_back('/');
  }
  if (parent.empty()) parent = ".";
  char buffer[PATH_MAX];
  // The last component is left unresolved, since it may not exist yet and a link there must stay
  // visible to the later checks.
  if (::realpath(parent.c_str(), buffer) == nullptr) return {{}, kNoDirectory};
  struct stat st{};
  if (::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) return {{}, kNoDirectory};
  std::string_view name = parts.back();
  if (name == "..") return {{}, "invalid local capture storage filename"};
  std::string canonical(buffer);
  if (canonical.back() != '/') canonical.push_back('/');
  return {canonical + std::string(name), {}};
}

bool create_exclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // An existing file counts as success and is left as it is; O_EXCL reports a symlink the same
  // way, so the caller inspects the path afterwards.
  if (fd < 0) return errno == EEXIST;
  ::close(fd);
  return true;
}

// Compares the stored definition of each table of a sibling store, then
// its version row.
std::optional<std::string_view> check_store(const Connection& db, const StoreSchema& store) {
  std::string count_sql =
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN (";
  for (std::size_t i = 0; i < store.table_count; ++i) {
    if (i > 0) count_sql += ", ";
    count_sql += "'" + std::string(store.tables[i].name) + "'";
  }
  count_sql += ")";
  std::optional<std::int64_t> count = query_integer(db, count_sql);
  if (!count) return kSafeError;
  // No table at all means this store was never set up here, which is accepted; a part of its
  // tables is not.
  if (*count == 0) return std::nullopt;
  if (*count != static_cast<std::int64_t>(store.table_count)) return store.incomplete;
  for (std::size_t i = 0; i < store.table_count; ++i) {
    Statement st(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st.ok() || !st.bind(1, store.tables[i].name) || st.step() != SQLITE_ROW) return kSafeError;
    std::optional<std::string> sql = st.column_text(0);
    if (!sql) return kSafeError;
    if (normalize_definition(*sql) != normalize_definition(store.tables[i].definition)) {
      return store.incompatible;
    }
  }
  std::optional<std::int64_t> version = query_integer(db, store.version_query);
  if (!version) return kSafeError;
  if (*version == 0) return store.unsupported;
  return std::nullopt;
}

}  // namespace

std::string safe_error() { return std::string(kSafeError); }

common::Expected<common::Ok, std::string> require_private_file(const std::string& path,
                                                               bool missing_ok) {
  struct stat st{};
  // lstat describes a link itself, so a symlink fails the regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (missing_ok && errno == ENOENT) return common::Ok{};
    return fail("cannot inspect local capture storage permissions");
  }
  if (!S_ISREG(st.st_mode)) return fail("local capture storage must be a regular file, not a symlink");
  // Any group or other bit refuses the file: 0600 passes and 0640 does not.
  if ((st.st_mode & 0077) != 0) return fail("local capture storage requires owner-only file permissions");
  return common::Ok{};
}

std::string normalize_definition(std::string_view sql) {
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < sql.size()) {
    text::Decoded d = text::decode(sql, i);
    if (text::is_white_space(d.code_point)) {
      // A blank is held back until more text follows, so runs shrink to one space and outer blanks
      // vanish: " CREATE  TABLE T " becomes "create table t".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      if (d.code_point < 0x80) {
        char c = static_cast<char>(d.code_point);
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      } else {
        out.append(sql.substr(i, d.length));
      }
    }
    i += d.length;
  }
  return out;
}

common::Expected<Connection, std::string> open_database(std::string_view configured) {
  Resolved resolved = resolve(configured);
  if (!resolved.error.empty()) return fail(resolved.error);
  const std::string& path = resolved.path;

  // SQLite may read a leftover side file when it uses the database, so these are inspected before
  // the open.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto ok = require_private_file(path + suffix, true);
    if (!ok) return common::unexpected(std::move(ok).error());
  }
  if (!create_exclusive(path)) return fail("cannot create local gateway capture database");
  if (auto ok = require_private_file(path, false); !ok) {
    return common::unexpected(std::move(ok).error());
  }

  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE, SQLite opens just the file made or found above.
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must not use it at
  // once.
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                               SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // Owned before the result is tested, because a failed open can still return a handle that has to
  // be closed.
  Connection db(raw);
  if (rc != SQLITE_OK || !db) return fail(kSafeError);
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return fail(kSafeError);

  std::optional<std::int64_t> foreign = query_integer(db, kForeignTableQuery);
  if (!foreign) return fail(kSafeError);
  if (*foreign != 0) {
    return fail(
        "unsupported local capture database schema; preserve this file and use a fresh traffic "
        "database");
  }
  // The first read may wait five seconds for a lock; from here on, and for the caller, the wait is
  // a tenth of a second.
  if (sqlite3_busy_timeout(raw, 100) != SQLITE_OK) return fail(kSafeError);
  if (auto error = check_store(db, kTraceStore)) return fail(*error);
  if (auto error = check_store(db, kProjectStore)) return fail(*error);
  if (!db.exec(kSetup)) return fail(kSafeError);
  return db;
}

int truncate_wal(const Connection& db) {
  Statement st(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st.ok()) return SQLITE_ERROR;
  int rc = st.step();
  // A blocked checkpoint still answers with a row, whose first column is then 1; that becomes
  // SQLITE_BUSY below. A step that ends without a row is an error, not a success.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  if (st.column_type(0) != SQLITE_INTEGER) return SQLITE_ERROR;
  return st.column_int(0) != 0 ? SQLITE_BUSY : SQLITE_OK;
}

}  // namespace capture::sqlite
