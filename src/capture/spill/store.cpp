/*
 * Prepares a private spill directory, starts the writer threads and passes work to them through
 * bounded queues. A response travels as one `Open`, then its chunks, then one `Finish`, all
 * through the queue chosen when its stream began; background parts share a single queue and report
 * through a `PendingPart`. Bytes are counted in the shared accounts before they are offered, and a
 * refused offer takes its count back. A producer that is refused loses data or gets nothing, but
 * does not wait.
 */
#include "capture/spill/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "capture/spill/writers.h"
#include "jsonio/access.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace capture::spill {

namespace {

// mkdir -p; directories it makes are private to this user.
bool make_directories(const std::string& path) {
  std::string prefix;
  std::size_t i = 0;
  while (i <= path.size()) {
    // Cuts the path at each slash in turn: "/a/b" gives an empty prefix, which is skipped, then
    // "/a", then "/a/b". Past the last part, `i` exceeds the size and ends the loop.
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    i = slash + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  // EEXIST is also reported for a plain file of that name, so the finished path must still prove
  // to be a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Captured prompts land in this directory: another user who owns it, or
// may write to it, could read or replace them.
bool directory_is_private(int directory_fd) {
  struct stat st{};
  if (::fstat(directory_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Looks at the write bits alone: mode 0755 passes, 0775 does not.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool process_alive(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  // Signal 0 delivers nothing and only tests that the process exists. EPERM means that it does,
  // but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Refuses the whole amount rather than clamping it: from a total of 60 with a maximum of 100, 40
// just fits, while 50 returns false and leaves 60.
bool add_saturating(std::atomic<std::uint64_t>& total, std::uint64_t n, std::uint64_t maximum) {
  std::uint64_t before = total.fetch_add(n, std::memory_order_acq_rel);
  if (before > std::numeric_limits<std::uint64_t>::max() - n || before + n > maximum) {
    total.fetch_sub(n, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

}  // namespace

std::optional<SpillFile> PendingPart::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before any waiting, so a deadline already past still yields a part
  // that has been written.
  changed_.wait_until(lock, deadline, [&] { return status_ != Status::pending; });
  // Returns a copy of the handle; the slot keeps its own, so the file stays on disk at least as
  // long as this slot does.
  if (status_ == Status::written) return file_;
  return std::nullopt;
}

PendingPart::Status PendingPart::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void PendingPart::resolve(std::optional<SpillFile> file) {
  {
    std::lock_guard lock(mutex_);
    // The first outcome stands, and a file passed in later is simply released.
    if (status_ != Status::pending) return;
    if (file) {
      status_ = Status::written;
      file_ = std::move(*file);
    } else {
      status_ = Status::failed;
    }
  }
  changed_.notify_all();
}

// The closure shares ownership of the context, which must outlive the request until a writer
// thread gets to the job. A null context or a missing member still writes the text "null", so the
// part holds valid JSON.
PartWriter messages_writer(std::shared_ptr<const boost::json::value> context) {
  return [context = std::move(context)](BudgetWriter& w) {
    const boost::json::value* request = context ? jsonio::member(*context, "request") : nullptr;
    const boost::json::value* messages = request ? jsonio::member(*request, "messages") : nullptr;
    return w.write_all(messages ? jsonio::compact_json(*messages) : std::string("null"));
  };
}

void remove_stale_files(int directory_fd) {
  // `closedir` closes the descriptor given to `fdopendir`, and the caller's must stay open, both
  // for the calls below and for the caller to close.
  int fd = ::dup(directory_fd);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const uid_t self = ::geteuid();
  while (dirent* entry = ::readdir(dir)) {
    // A name with the prefix but no readable process id counts as stale and goes on to the file
    // checks below.
    std::string_view name(entry->d_name);
    if (name.size() < kFilePrefix.size() || name.substr(0, kFilePrefix.size()) != kFilePrefix ||
        !jsonio::valid_utf8(name)) {
      continue;
    }
    // A live process's files belong to a store that is still using them,
    // in this process or another one sharing the directory.
    if (auto pid = name_process_id(name); pid && process_alive(*pid)) continue;
    // Only regular files this user owns: a link, a directory or another
    // user's file under the same name is left alone.
    struct stat st{};
    if (::fstatat(directory_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    ::unlinkat(directory_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

common::Expected<std::shared_ptr<SpillStore>, std::string> SpillStore::create(
    const Configuration& config) {
  // Comes before any disk access, so bad settings leave no directory behind.
  if (auto fault = bounds_fault(config)) return common::unexpected(std::string(kInvalidBounds) + ": " + *fault);
  if (!make_directories(config.directory)) {
    return common::unexpected(std::string("cannot create capture spill directory"));
  }
  // The privacy check and the sweep both use this one descriptor, so the directory judged is the
  // directory swept.
  int dir_fd = ::open(config.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return common::unexpected(std::string("cannot create capture spill directory"));
  if (!directory_is_private(dir_fd)) {
    ::close(dir_fd);
    return common::unexpected(std::string("capture spill directory is not private"));
  }
  remove_stale_files(dir_fd);
  ::close(dir_fd);

  // The constructor is private, which `std::make_shared` could not reach.
  std::shared_ptr<SpillStore> store(new SpillStore());
  store->shared_ = std::make_shared<Shared>(config.directory, config.maximum_bytes, config.maximum_queued_bytes);
  store->part_threshold_bytes_ = config.part_threshold_bytes;
  store->maximum_inflight_bytes_ = config.maximum_inflight_bytes;

  for (std::size_t i = 0; i < kWriterCount; ++i) {
    // Each spill writer has a queue of its own, which keeps the messages of one file with one
    // thread.
    auto [sender, receiver] = delivery::Channel<Message>::make(kQueueCapacity);
    if (!start_spill_writer(i, std::move(receiver), store->shared_)) {
      return common::unexpected(std::string("cannot start capture spill writer"));
    }
    store->spill_senders_[i] = std::move(sender);
  }
  // Part jobs are independent of each other, so all part writers take from this single queue.
  auto [part_sender, part_receiver] = delivery::Channel<PartItem>::make(kQueueCapacity);
  for (std::size_t i = 0; i < kWriterCount; ++i) {
    if (!start_part_writer(i, part_receiver, store->shared_)) {
      return common::unexpected(std::string("cannot start capture part writer"));
    }
  }
  store->part_sender_ = std::move(part_sender);
  return store;
}

std::optional<SpillStream> SpillStore::start_stream() const {
  auto [n, file] = new_file_numbered();
  // The file's number picks the writer: number 6 goes to writer 2. The stream keeps this sender
  // for its whole life.
  delivery::Channel<Message>::Sender sender = spill_senders_[n % kWriterCount];
  Message open = Open{file};
  // On refusal the file was not yet created, so releasing its handle removes nothing from disk.
  if (sender.try_send(open) != delivery::SendStatus::sent) return std::nullopt;
  return SpillStream(std::move(sender), shared_, std::move(file));
}

std::shared_ptr<PendingPart> SpillStore::write_in_background(std::uint64_t charge,
                                                             PartWriter writer) const {
  // The charge is the caller's figure, not measured here. It is taken before the job is offered
  // and stays counted once the job is queued.
  if (!add_saturating(shared_->inflight_bytes, charge, maximum_inflight_bytes_)) return nullptr;
  auto result = std::make_shared<PendingPart>();
  PartItem job = PartJob{charge, std::move(writer), result};
  delivery::Channel<PartItem>::Sender sender = part_sender_;
  if (sender.try_send(job) != delivery::SendStatus::sent) {
    shared_->inflight_bytes.fetch_sub(charge, std::memory_order_acq_rel);
    return nullptr;
  }
  return result;
}

SpillStream& SpillStream::operator=(SpillStream&& other) noexcept {
  if (this != &other) {
    // The file being replaced would otherwise stay `Writing` with no producer, and its waiters
    // would sit out their full timeout.
    if (file_) file_.lose();
    sender_ = std::move(other.sender_);
    shared_ = std::move(other.shared_);
    file_ = std::move(other.file_);
    truncated_ = other.truncated_;
  }
  return *this;
}

SpillStream::~SpillStream() {
  // Applies to a stream dropped before `finish()`, which empties `file_`; a moved-from stream
  // holds no file either.
  if (file_) file_.lose();
}

// After one refusal no later chunk is offered, however small, so what was queued is an unbroken
// beginning of the response. With a limit of 65536 and 60000 queued, a chunk of 10000 is refused,
// and so is one of 100 after it.
void SpillStream::chunk(std::shared_ptr<const std::string> bytes) {
  if (truncated_ || !file_ || !bytes) return;
  std::uint64_t n = bytes->size();
  if (!add_saturating(shared_->queued_bytes, n, shared_->maximum_queued_bytes)) {
    truncated_ = true;
    return;
  }
  Message message = Chunk{file_, std::move(bytes)};
  if (sender_.try_send(message) != delivery::SendStatus::sent) {
    shared_->queued_bytes.fetch_sub(n, std::memory_order_acq_rel);
    truncated_ = true;
  }
}

SpillFile SpillStream::finish() {
  SpillFile file = std::move(file_);
  // Leaves the stream empty: the destructor will not mark the file lost, and a second call returns
  // an empty handle.
  file_ = SpillFile();
  if (!file) return file;
  Message message = Finish{truncated_, file};
  // Without its `Finish` no writer would learn that the stream ended, so the file is marked `Lost`
  // here. The caller gets the handle either way and learns the outcome through `wait()`.
  if (sender_.try_send(message) != delivery::SendStatus::sent) file.lose();
  return file;
}

}  // namespace capture::spill
