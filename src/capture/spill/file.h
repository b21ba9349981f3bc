#pragma once
// Spill and part files: the store's shared accounts, the shared file handle
// with its completion state, budget reservation and the budgeted writer.
// A file is removed from disk, and its bytes returned to the budget, when its
// last handle is released; a handle whose create() never succeeded removes
// nothing, so it can never delete a file that another store made.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace capture::spill {

inline constexpr std::string_view kFilePrefix = "tes-capture-";
inline constexpr std::string_view kBudgetExhausted = "capture spill budget exhausted";
inline constexpr std::size_t kWriteBufferBytes = 1'048'576;

// Accounts and the directory shared by the store, every file and every writer.
struct Shared {
  Shared(std::string directory, std::uint64_t maximum_bytes, std::uint64_t maximum_queued_bytes);
  // Same as above with a fixed name prefix (tests).
  Shared(std::string directory, std::uint64_t maximum_bytes, std::uint64_t maximum_queued_bytes,
         std::string name_prefix);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Files are made, opened and removed at this directory joined with their
  // name, resolved anew each time: a folder removed and made again while
  // the store runs is used again, as a descriptor opened once would not.
  const std::string directory;
  const std::uint64_t maximum_bytes;
  const std::uint64_t maximum_queued_bytes;
  // "tes-capture-<pid>-<random token>-": several stores, in one process or
  // in several, can share a directory without their names meeting.
  const std::string name_prefix;
  std::atomic<std::uint64_t> used_bytes{0};
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> next_number{0};
  std::atomic<std::uint64_t> inflight_bytes{0};
};

enum class State { Writing, Done, Lost };

struct FileInner;

class SpillFile {
 public:
  SpillFile() = default;
  // A new `Writing` file named `name` in the shared directory; no I/O.
  SpillFile(std::shared_ptr<Shared> shared, std::string name);

  explicit operator bool() const { return inner_ != nullptr; }
  bool same_file(const SpillFile& other) const { return inner_ == other.inner_; }

  // The directory joined with the name, as handed to the host.
  const std::string& path() const;
  // The name inside the directory.
  const std::string& name() const;
  const std::shared_ptr<Shared>& shared() const;

  // Creates the file: write only, it must not exist, mode 0600 (captured
  // prompts are private), never through a symbolic link. Returns the
  // descriptor or -1.
  int create() const;
  // Opens the file for reading, never through a symbolic link and only a
  // regular file; -1 on failure.
  int open_for_reading() const;

  // The charged byte count once `Done`; none when `Lost`, or still
  // `Writing` after `timeout_seconds` (0 only looks).
  std::optional<std::uint64_t> wait(std::uint64_t timeout_seconds) const;
  // Marks a `Writing` file `Lost`; always wakes waiters.
  void lose() const;
  // Moves a `Writing` file to `outcome`; false when it had already ended.
  bool finish(State outcome) const;
  State state() const;
  std::uint64_t charged_bytes() const;

  bool truncated() const;
  void set_truncated() const;

 private:
  friend bool reserve(const SpillFile& file, std::uint64_t n);
  std::shared_ptr<FileInner> inner_;
};

// Charges `n` bytes to the store for `file`; false (nothing charged) when
// the store would exceed its maximum.
bool reserve(const SpillFile& file, std::uint64_t n);

// The next numbered file of the store: its name prefix followed by <n>.
std::pair<std::uint64_t, SpillFile> new_file_numbered(const std::shared_ptr<Shared>& shared);

enum class WriteError { none, budget, io };

// A buffered writer over an open file that reserves every byte before it
// buffers it, so a finished file's charge equals its length.
class BudgetWriter {
 public:
  BudgetWriter(int fd, SpillFile file);
  ~BudgetWriter();
  BudgetWriter(const BudgetWriter&) = delete;
  BudgetWriter& operator=(const BudgetWriter&) = delete;

  bool write_all(std::string_view bytes);
  // Buffers bytes that were already reserved for the file.
  bool write_uncharged(std::string_view bytes);
  // Writes the buffer out.
  bool flush();
  // Writes the buffer out and closes the file.
  bool close();

  WriteError error() const { return error_; }
  const SpillFile& file() const { return file_; }

 private:
  bool write_out(std::string_view bytes);

  int fd_;
  SpillFile file_;
  std::string buffer_;
  WriteError error_ = WriteError::none;
};

// "tes-capture-<pid>-<16 hex digits>-" with a fresh random token.
std::string unique_name_prefix();
// The process id a spill name carries, or nothing when it carries none.
std::optional<long> name_process_id(std::string_view name);

// Writes all of `bytes` to `fd`, retrying interrupted calls.
bool write_fully(int fd, std::string_view bytes);

}  // namespace capture::spill
