#pragma once
// The spill store of a batched collector: numbered files in one directory,
// four spill writer threads that stream captured responses to disk, and four
// part writer threads that write large request messages in the background.
// Producers never wait on a writer: every hand-over is an offer that may be
// refused.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "capture/delivery/channel.h"
#include "capture/spill/config.h"
#include "capture/spill/file.h"
#include "common/expected.h"

namespace capture::spill {

inline constexpr std::size_t kWriterCount = 4;
inline constexpr std::size_t kQueueCapacity = 65'536;

// Items of a spill writer's queue. Chunk bytes are shared, never copied.
struct Open {
  SpillFile file;
};
struct Chunk {
  SpillFile file;
  std::shared_ptr<const std::string> bytes;
};
struct Finish {
  bool truncated = false;
  SpillFile file;
};
using Message = std::variant<std::monostate, Open, Chunk, Finish>;

// The result slot of one background messages job.
class PendingPart {
 public:
  enum class Status { pending, failed, written };

  // Waits until the job has ended, at most until `deadline`; returns the
  // written file, or nothing when the job failed or has not ended.
  std::optional<SpillFile> wait_until(std::chrono::steady_clock::time_point deadline) const;
  Status status() const;
  // Sets the outcome once and wakes waiters.
  void resolve(std::optional<SpillFile> file);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Status status_ = Status::pending;
  SpillFile file_;
};

// Writes a value into the part file; false when anything failed.
using PartWriter = std::function<bool(BudgetWriter&)>;

// The writer of a request's messages: the "messages" member of the
// context's "request" object as compact JSON, or null when it is absent.
PartWriter messages_writer(std::shared_ptr<const boost::json::value> context);

class SpillStream;

class SpillStore {
 public:
  // Checks the bounds, makes the directory, removes stale files of earlier
  // runs and starts the writers; a message on failure.
  static common::Expected<std::shared_ptr<SpillStore>, std::string> create(
      const Configuration& config);

  std::pair<std::uint64_t, SpillFile> new_file_numbered() const {
    return spill::new_file_numbered(shared_);
  }

  // Starts streaming a response into a new spill file; nothing when the
  // writer refused the file.
  std::optional<SpillStream> start_stream() const;

  // Hands `writer` to a part writer thread; nothing when the in-flight
  // budget or the job queue refuses it.
  std::shared_ptr<PendingPart> write_in_background(std::uint64_t charge, PartWriter writer) const;

  const std::shared_ptr<Shared>& shared() const { return shared_; }
  std::uint64_t part_threshold_bytes() const { return part_threshold_bytes_; }
  std::uint64_t maximum_inflight_bytes() const { return maximum_inflight_bytes_; }

  struct PartJob {
    std::uint64_t charge = 0;
    PartWriter writer;
    std::shared_ptr<PendingPart> result;
  };
  using PartItem = std::optional<PartJob>;

 private:
  SpillStore() = default;

  std::shared_ptr<Shared> shared_;
  std::array<delivery::Channel<Message>::Sender, kWriterCount> spill_senders_;
  delivery::Channel<PartItem>::Sender part_sender_;
  std::uint64_t part_threshold_bytes_ = 0;
  std::uint64_t maximum_inflight_bytes_ = 0;
};

// A producer's handle on one spill file.
class SpillStream {
 public:
  SpillStream(SpillStream&&) noexcept = default;
  SpillStream& operator=(SpillStream&&) noexcept;
  ~SpillStream();

  // Queues a chunk; refused chunks, and every chunk after one, truncate the
  // stream.
  void chunk(std::shared_ptr<const std::string> bytes);
  // Completes the stream and hands the file to the producer.
  SpillFile finish();

  bool truncated() const { return truncated_; }

 private:
  friend class SpillStore;
  SpillStream(delivery::Channel<Message>::Sender sender, std::shared_ptr<Shared> shared,
              SpillFile file)
      : sender_(std::move(sender)), shared_(std::move(shared)), file_(std::move(file)) {}

  delivery::Channel<Message>::Sender sender_;
  std::shared_ptr<Shared> shared_;
  SpillFile file_;
  bool truncated_ = false;
};

// Removes every regular file of the directory that the gateway made (named
// with the file prefix, owned by this user); errors are ignored.
void remove_stale_files(int directory_fd);

}  // namespace capture::spill
