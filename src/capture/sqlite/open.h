#pragma once
// Opening the local capture database: a private regular file, possibly
// shared with the trace import and project stores of other tools, whose
// definitions and version rows are checked and never written.

#include <string>
#include <string_view>

#include "capture/sqlite/connection.h"
#include "common/expected.h"

namespace capture::sqlite {

inline constexpr std::string_view kSafeError = "local gateway capture database operation failed";

// Any SQLite failure, as the caller may see it: SQLite's text and code are
// dropped.
std::string safe_error();

// The file must be a regular file (not a link) with no group or other
// permission bits; a missing file passes when `missing_ok`.
common::Expected<common::Ok, std::string> require_private_file(const std::string& path,
                                                               bool missing_ok);

// Resolves, creates, checks and sets up the database at `path`.
common::Expected<Connection, std::string> open_database(std::string_view path);

// Normalises a table definition for comparison: white-space runs as one
// blank, lower case.
std::string normalize_definition(std::string_view sql);

// "PRAGMA wal_checkpoint(TRUNCATE)": 0 on success, SQLITE_BUSY when a
// reader kept it from finishing, another code on any SQL failure.
int truncate_wal(const Connection& db);

}  // namespace capture::sqlite
