/*
 * Ties SQLite handles to the lifetime of their owners and turns SQLite's result codes into simple
 * answers. A statement that fails to prepare holds null, and its bind and step then fail without
 * reaching SQLite. Columns are to be read only after step has returned SQLITE_ROW, as
 * query_integer does.
 */
#include "capture/sqlite/connection.h"

namespace capture::sqlite {

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 defers the close while statements remain unfinalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

bool Connection::exec(const char* sql) const {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement::Statement(const Connection& db, std::string_view sql) {
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::bind(int index, std::int64_t value) {
  return stmt_ != nullptr && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

bool Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step
  // runs.
  return stmt_ != nullptr &&
         sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

int Statement::step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::optional<std::string> Statement::column_text(int column) const {
  // The type is tested first because reading may convert the value, and the byte count is taken
  // after the text so that it measures the UTF-8 form.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::int64_t> query_integer(const Connection& db, std::string_view sql) {
  Statement st(db, sql);
  if (!st.ok() || st.step() != SQLITE_ROW || st.column_type(0) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return st.column_int(0);
}

}  // namespace capture::sqlite
