/*
 * Holds the SQL that sets up, fills and trims the capture table, and fixed descriptions of two
 * other stores' tables to compare a shared file against. The setup text has to run before the
 * insert and the two deletes, which the sink runs for a record in one transaction: insert, expiry,
 * then window. Both deletes work on one scope, a user_id with an application_id, and the window
 * delete relies on sequence growing with each insert. The setup text creates nothing for the other
 * two stores.
 */
#pragma once
// The gateway's own table and the definitions of the sibling stores that may
// share the database file.

#include <cstddef>
#include <string_view>

namespace capture::sqlite {

// The definition is compared as text after white-space runs become one blank and case is dropped.
// Other spacing still counts: "(a,b)" and "(a, b)" stay different, so keep commas, brackets and
// the blank at the end of a split literal as they are.
struct TableSchema {
  std::string_view name;
  std::string_view definition;
};

// Points at a static table array without owning it; the count goes with it because the pointer no
// longer carries the array's length.
struct StoreSchema {
  const TableSchema* tables;
  std::size_t table_count;
  std::string_view version_query;
  std::string_view incomplete;
  std::string_view incompatible;
  std::string_view unsupported;
};

inline constexpr TableSchema kTraceTables[] = {
    {"trace_store_schema",
     "CREATE TABLE trace_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT"},
    {"trace_records",
     "CREATE TABLE trace_records ( record_sha256 TEXT PRIMARY KEY CHECK(length(record_sha256)=64), "
     "trace_id TEXT NOT NULL, payload TEXT NOT NULL ) STRICT"},
    {"trace_imports",
     "CREATE TABLE trace_imports ( import_id TEXT PRIMARY KEY, source_format TEXT NOT NULL, source "
     "TEXT NOT NULL, metadata TEXT NOT NULL, created_at TEXT NOT NULL ) STRICT"},
    {"trace_import_records",
     "CREATE TABLE trace_import_records ( import_id TEXT NOT NULL REFERENCES "
     "trace_imports(import_id), ordinal INTEGER NOT NULL CHECK(ordinal>=0), record_sha256 TEXT NOT "
     "NULL REFERENCES trace_records(record_sha256), source TEXT NOT NULL, PRIMARY "
     "KEY(import_id,ordinal) ) STRICT"},
    {"trace_project_imports",
     "CREATE TABLE trace_project_imports ( sequence INTEGER PRIMARY KEY AUTOINCREMENT, project_id "
     "TEXT NOT NULL, import_id TEXT NOT NULL REFERENCES trace_imports(import_id), "
     "UNIQUE(project_id,import_id) ) STRICT"},
};

// In project_artifact_files the last CHECK makes a row carry exactly one of payload and blob_path,
// never both or neither.
inline constexpr TableSchema kProjectTables[] = {
    {"project_store_schema",
     "CREATE TABLE project_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT"},
    {"project_config_versions",
     "CREATE TABLE project_config_versions ( project_id TEXT NOT NULL, version INTEGER NOT NULL "
     "CHECK(version>0), sha256 TEXT NOT NULL CHECK(length(sha256)=64), payload BLOB NOT NULL, "
     "PRIMARY KEY(project_id, version), UNIQUE(project_id, sha256) ) STRICT"},
    {"project_config_heads",
     "CREATE TABLE project_config_heads ( project_id TEXT PRIMARY KEY, version INTEGER NOT NULL, "
     "FOREIGN KEY(project_id, version) REFERENCES project_config_versions(project_id, version) ) "
     "STRICT"},
    {"project_artifacts",
     "CREATE TABLE project_artifacts ( project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
     "artifact_type TEXT NOT NULL, manifest BLOB NOT NULL, sha256 TEXT NOT NULL "
     "CHECK(length(sha256)=64), PRIMARY KEY(project_id, artifact_id) ) STRICT"},
    {"project_artifact_inputs",
     "CREATE TABLE project_artifact_inputs ( project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
     "ordinal INTEGER NOT NULL CHECK(ordinal>=0), input_id TEXT NOT NULL, sha256 TEXT NOT NULL "
     "CHECK(length(sha256)=64), PRIMARY KEY(project_id, artifact_id, ordinal), FOREIGN "
     "KEY(project_id, artifact_id) REFERENCES project_artifacts(project_id, artifact_id) ) STRICT"},
    {"project_artifact_files",
     "CREATE TABLE project_artifact_files ( project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
     "path TEXT NOT NULL, sha256 TEXT NOT NULL CHECK(length(sha256)=64), size_bytes INTEGER NOT "
     "NULL CHECK(size_bytes>=0), payload BLOB, blob_path TEXT, PRIMARY KEY(project_id, "
     "artifact_id, path), FOREIGN KEY(project_id, artifact_id) REFERENCES "
     "project_artifacts(project_id, artifact_id), CHECK((payload IS NULL) != (blob_path IS NULL)) "
     ") STRICT"},
    {"project_state_records",
     "CREATE TABLE project_state_records ( project_id TEXT NOT NULL, namespace TEXT NOT NULL, "
     "record_id TEXT NOT NULL, revision INTEGER NOT NULL CHECK(revision>0), payload BLOB NOT NULL, "
     "sha256 TEXT NOT NULL CHECK(length(sha256)=64), PRIMARY KEY(project_id, namespace, "
     "record_id) ) STRICT"},
    {"project_state_events",
     "CREATE TABLE project_state_events ( project_id TEXT NOT NULL, namespace TEXT NOT NULL, "
     "sequence INTEGER NOT NULL CHECK(sequence>0), event_id TEXT NOT NULL, payload BLOB NOT NULL, "
     "sha256 TEXT NOT NULL CHECK(length(sha256)=64), PRIMARY KEY(project_id, namespace, "
     "sequence), UNIQUE(project_id, namespace, event_id) ) STRICT"},
};

// The version query yields 1 for exactly one row holding version 1. An empty table gives 0 rather
// than NULL, since COUNT(*)=1 is false and 0 AND NULL is 0.
inline constexpr StoreSchema kTraceStore = {
    kTraceTables,
    std::size(kTraceTables),
    "SELECT COUNT(*)=1 AND MIN(version)=1 FROM trace_store_schema",
    "incomplete trace import schema; preserve this traffic database",
    "incompatible trace table definition; preserve this traffic database",
    "unsupported trace import schema; use a matching Tessaline release",
};

inline constexpr StoreSchema kProjectStore = {
    kProjectTables,
    std::size(kProjectTables),
    "SELECT COUNT(*)=1 AND MIN(version)=1 FROM project_store_schema",
    "incomplete project schema; preserve this traffic database",
    "incompatible project table definition; preserve this traffic database",
    "unsupported project schema; use a matching Tessaline release",
};

// Yields 1 when the file has a table outside the capture, trace and project sets, else 0. Names
// with the sqlite_ prefix are passed over because SQLite makes such tables itself, for example
// sqlite_sequence for AUTOINCREMENT. A table added to kTraceTables or kProjectTables must be named
// here too, or it counts as foreign.
inline constexpr const char* kForeignTableQuery =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND "
    "name NOT IN ('gateway_captures', 'trace_store_schema', 'trace_records', 'trace_imports', "
    "'trace_import_records', 'trace_project_imports', 'project_store_schema', "
    "'project_config_versions', 'project_config_heads', 'project_artifacts', "
    "'project_artifact_inputs', 'project_artifact_files', 'project_state_records', "
    "'project_state_events'))";

// WAL mode stays with the file, but synchronous and secure_delete belong to the connection, so
// this has to run on every open. secure_delete overwrites deleted rows with zeros. AUTOINCREMENT
// never reuses a sequence, even after the newest rows are deleted, so sequence order stays
// insertion order. IF NOT EXISTS leaves an existing table as it is, whatever its columns.
inline constexpr const char* kSetup =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; "
    "CREATE TABLE IF NOT EXISTS gateway_captures ( sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "experience_id TEXT NOT NULL UNIQUE, user_id TEXT NOT NULL, application_id TEXT NOT NULL, "
    "response_id TEXT NOT NULL, captured_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, "
    "payload_bytes INTEGER NOT NULL, payload TEXT NOT NULL, UNIQUE(user_id, application_id, "
    "response_id)); CREATE INDEX IF NOT EXISTS gateway_capture_scope_sequence ON "
    "gateway_captures(user_id, application_id, sequence);";

// A repeated experience_id, or a repeated response_id within a scope, inserts nothing and keeps
// the old row. The step still ends in SQLITE_DONE, so the sink prunes, commits and reports the
// record as accepted.
inline constexpr const char* kInsert =
    "INSERT INTO gateway_captures "
    "(experience_id,user_id,application_id,response_id,captured_at,expires_at,payload_bytes,"
    "payload) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT DO NOTHING";

// The bound is inclusive: a row captured at 1000 and kept for 60 seconds has expires_at 1060,
// survives at 1059 and is deleted at 1060.
inline constexpr const char* kExpire =
    "DELETE FROM gateway_captures WHERE user_id=?1 AND application_id=?2 AND expires_at<=?3";

// Ranks a scope's rows from newest to oldest with a running byte total, and deletes those past
// either limit. With ?3 = 3 and ?4 = 100, payloads of 40, 50, 30 and 5 bytes total 40, 90, 120 and
// 125, so the last two go; the 5-byte row is not kept to fill the gap. A newest row larger than ?4
// is deleted as well.
inline constexpr const char* kWindow =
    "DELETE FROM gateway_captures WHERE sequence IN ( SELECT sequence FROM ( SELECT sequence, "
    "ROW_NUMBER() OVER (ORDER BY sequence DESC) AS rank, SUM(payload_bytes) OVER (ORDER BY "
    "sequence DESC) AS bytes FROM gateway_captures WHERE user_id=?1 AND application_id=?2 ) WHERE "
    "rank>?3 OR bytes>?4)";

}  // namespace capture::sqlite
