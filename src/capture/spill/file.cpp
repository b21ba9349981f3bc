/*
 * Manages spill files on disk, the byte budget they share and the buffered writing into them.
 * Copies of a handle share one inner object, whose destruction removes the file and returns its
 * charge. A writer takes the descriptor from `create()`, reserves bytes before buffering them and
 * closes the descriptor at the end. Separately, the file's state leaves `Writing` once, for `Done`
 * or `Lost`, which wakes whoever waits on it.
 */
#include "capture/spill/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

namespace capture::spill {

struct FileInner {
  FileInner(std::shared_ptr<Shared> s, std::string n)
      : shared(std::move(s)), name(std::move(n)) {
    const std::string& dir = shared->directory;
    // Avoids a doubled slash: "/d" and "/d/" both give "/d/name", while an empty directory gives
    // the bare name, relative to the working directory.
    path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
  }

  ~FileInner() {
    // The last holder is gone: the file it made leaves the disk, and its
    // bytes the budget.
    if (created.load(std::memory_order_acquire)) ::unlink(path.c_str());
    // No lock is needed to read the charge, as no other holder is left. It is returned even when
    // the unlink failed or no file was made.
    shared->used_bytes.fetch_sub(charged, std::memory_order_acq_rel);
  }

  std::shared_ptr<Shared> shared;
  std::string name;
  std::string path;
  // Guards `state` and `charged`; the two atomics below are read and set without it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  State state = State::Writing;
  std::uint64_t charged = 0;
  std::atomic<bool> truncated{false};
  std::atomic<bool> created{false};
};

Shared::Shared(std::string dir, std::uint64_t max_bytes, std::uint64_t max_queued)
    : Shared(std::move(dir), max_bytes, max_queued, unique_name_prefix()) {}

Shared::Shared(std::string dir, std::uint64_t max_bytes, std::uint64_t max_queued, std::string prefix)
    : directory(std::move(dir)),
      maximum_bytes(max_bytes),
      maximum_queued_bytes(max_queued),
      name_prefix(std::move(prefix)) {}

SpillFile::SpillFile(std::shared_ptr<Shared> shared, std::string name)
    : inner_(std::make_shared<FileInner>(std::move(shared), std::move(name))) {}

const std::string& SpillFile::path() const { return inner_->path; }
const std::string& SpillFile::name() const { return inner_->name; }
const std::shared_ptr<Shared>& SpillFile::shared() const { return inner_->shared; }

int SpillFile::create() const {
  int fd;
  do {
    fd = ::open(inner_->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Set on success only, since the destructor unlinks by path and must not remove a file that
  // O_EXCL found already there.
  if (fd >= 0) inner_->created.store(true, std::memory_order_release);
  return fd;
}

int SpillFile::open_for_reading() const {
  int fd;
  do {
    // Non-blocking so that a FIFO put in the file's place cannot hold the
    // reader; it is refused below with anything else that is no file.
    fd = ::open(inner_->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  // Asks the open descriptor rather than the path, so the answer holds for the very file that will
  // be read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Reads of a regular file never block; the flag goes for tidiness.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::uint64_t> SpillFile::wait(std::uint64_t timeout_seconds) const {
  std::unique_lock lock(inner_->mutex);
  if (timeout_seconds > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // The predicate covers both an outcome reached before the wait began and a spurious wake-up.
    inner_->changed.wait_until(lock, deadline, [&] { return inner_->state != State::Writing; });
  }
  if (inner_->state == State::Done) return inner_->charged;
  return std::nullopt;
}

// A file already `Done` stays so; waiters are notified after the lock is released, so they need
// not block on it at once.
void SpillFile::lose() const {
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->state == State::Writing) inner_->state = State::Lost;
  }
  inner_->changed.notify_all();
}

// The first outcome stands. The result tells the caller whether this call set it, so of two racing
// calls just one gets true.
bool SpillFile::finish(State outcome) const {
  bool changed = false;
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->state == State::Writing) {
      inner_->state = outcome;
      changed = true;
    }
  }
  inner_->changed.notify_all();
  return changed;
}

State SpillFile::state() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->state;
}

std::uint64_t SpillFile::charged_bytes() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->charged;
}

bool SpillFile::truncated() const { return inner_->truncated.load(std::memory_order_acquire); }
void SpillFile::set_truncated() const { inner_->truncated.store(true, std::memory_order_release); }

// Adds first and checks afterwards, so two threads cannot both claim the same last room. With a
// maximum of 100 and 90 used, a request for 20 sees 90, finds 110 too much, takes its 20 back and
// returns false. A concurrent request may be refused during that short overcount.
bool reserve(const SpillFile& file, std::uint64_t n) {
  Shared& shared = *file.inner_->shared;
  std::uint64_t before = shared.used_bytes.fetch_add(n, std::memory_order_acq_rel);
  // The unsigned sum can wrap: 2^64 - 10 plus 20 gives 10, which would pass the comparison with
  // the maximum.
  bool overflow = before > std::numeric_limits<std::uint64_t>::max() - n;
  if (overflow || before + n > shared.maximum_bytes) {
    shared.used_bytes.fetch_sub(n, std::memory_order_acq_rel);
    return false;
  }
  std::lock_guard lock(file.inner_->mutex);
  file.inner_->charged += n;
  return true;
}

std::pair<std::uint64_t, SpillFile> new_file_numbered(const std::shared_ptr<Shared>& shared) {
  // Relaxed order is enough, because the number only has to be unique and orders no other data.
  std::uint64_t n = shared->next_number.fetch_add(1, std::memory_order_relaxed);
  return {n, SpillFile(shared, shared->name_prefix + std::to_string(n))};
}

std::string unique_name_prefix() {
  std::uint64_t token = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&token);
  std::size_t got = 0;
  while (got < sizeof token) {
    // May deliver fewer bytes than asked, so the loop goes on from `got` until all eight are
    // filled.
    ssize_t n = ::getrandom(bytes + got, sizeof token - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: the clock and a process-wide count still differ
      // between stores, and O_EXCL catches any meeting that is left.
      static std::atomic<std::uint64_t> stores{0};
      // The count lands in the top 16 bits, so two calls that read the same clock tick still mix
      // in different values.
      token ^= static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (stores.fetch_add(1, std::memory_order_relaxed) << 48);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(16, '0');
  // Takes four bits at a time from the top, shifting by 60 down to 0. Leading zeros are kept: a
  // token of 0xAB gives fourteen zeros and then "ab".
  for (std::size_t i = 0; i < 16; ++i) hex[i] = kHex[(token >> (60 - 4 * i)) & 0xF];
  return std::string(kFilePrefix) + std::to_string(::getpid()) + "-" + hex + "-";
}

// Reads back the number that `unique_name_prefix` put after the file prefix: "tes-capture-412-"
// gives 412, and "tes-capture-412" without the dash gives nothing.
std::optional<long> name_process_id(std::string_view name) {
  if (name.substr(0, kFilePrefix.size()) != kFilePrefix) return std::nullopt;
  name.remove_prefix(kFilePrefix.size());
  long pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // Tested before the next digit goes in, so an eleventh significant digit yields nothing and
    // the value stays at 9999999999 or below.
    if (pid > 999'999'999) return std::nullopt;
    pid = pid * 10 + (name[i] - '0');
  }
  // Zero is refused because `kill` with process id 0 addresses the caller's own process group, not
  // one process.
  if (i == 0 || i >= name.size() || name[i] != '-' || pid <= 0) return std::nullopt;
  return pid;
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: after 4 of 10 bytes, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

BudgetWriter::BudgetWriter(int fd, SpillFile file) : fd_(fd), file_(std::move(file)) {}

BudgetWriter::~BudgetWriter() {
  // Only closes the descriptor. Bytes still in the buffer are dropped, so a caller that wants them
  // on disk must call `close()` first.
  if (fd_ >= 0) ::close(fd_);
}

bool BudgetWriter::write_all(std::string_view bytes) {
  if (bytes.empty()) return true;
  // The whole piece is reserved or none of it; on refusal nothing of it reaches the buffer.
  if (!reserve(file_, bytes.size())) {
    error_ = WriteError::budget;
    return false;
  }
  return write_uncharged(bytes);
}

bool BudgetWriter::write_uncharged(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kWriteBufferBytes) {
    // The buffer grows with what it holds, up to its size.
    buffer_.append(bytes);
    return true;
  }
  // Earlier bytes go out first to keep the file in order. With 1000000 bytes buffered, a piece of
  // 100000 would pass 1048576, so the buffer is written and the piece starts a new one.
  if (!flush()) return false;
  if (bytes.size() >= kWriteBufferBytes) return write_out(bytes);
  buffer_.append(bytes);
  return true;
}

bool BudgetWriter::write_out(std::string_view bytes) {
  if (fd_ < 0 || !write_fully(fd_, bytes)) {
    error_ = WriteError::io;
    return false;
  }
  return true;
}

bool BudgetWriter::flush() {
  if (buffer_.empty()) return fd_ >= 0;
  bool ok = write_out(buffer_);
  // Cleared after a failure too, since part of it may already be on disk and a second attempt
  // would write that part twice.
  buffer_.clear();
  return ok;
}

bool BudgetWriter::close() {
  bool ok = flush();
  if (fd_ >= 0) {
    // An interrupted close is not retried or counted as a failure: Linux has released the
    // descriptor by then, and its number may already belong to another file.
    if (::close(fd_) != 0 && errno != EINTR) ok = false;
    fd_ = -1;
  }
  // Keeps an earlier reason, such as an exhausted budget, rather than replacing it with the
  // general one.
  if (!ok && error_ == WriteError::none) error_ = WriteError::io;
  return ok;
}

}  // namespace capture::spill
