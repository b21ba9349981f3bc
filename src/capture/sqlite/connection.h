#pragma once
// Small owners of a SQLite connection and statement. SQLite's own error
// texts never leave this layer.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace capture::sqlite {

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs statements without results; false on any failure.
  bool exec(const char* sql) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(const Connection& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  bool bind(int index, std::int64_t value);
  bool bind(int index, std::string_view text);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  std::int64_t column_int(int column) const;
  // None when the column is NULL or not text.
  std::optional<std::string> column_text(int column) const;
  int column_type(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The one value of a single-row query, read as an integer; none on any
// failure, a missing row or a value that is not an integer.
std::optional<std::int64_t> query_integer(const Connection& db, std::string_view sql);

}  // namespace capture::sqlite
