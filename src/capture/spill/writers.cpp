/*
 * Runs the threads that put captured bytes on disk. A spill writer takes Open, Chunk and Finish
 * messages from its queue and keeps its open files in a map by path: Open creates the file, Chunk
 * buffers into it, Finish closes it and sets the outcome. A part writer takes whole jobs instead;
 * each one creates, fills and finishes a single file, then resolves the job's result. Both lower
 * the byte counters in Shared as they work through their queues.
 */
#include "capture/spill/writers.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "capture/delivery/thread_name.h"

namespace capture::spill {

namespace {

// One open spill file of a writer: the file and its buffered bytes.
struct OpenFile {
  SpillFile file;
  std::unique_ptr<BudgetWriter> writer;
};

// Owns the open spill files of one writer queue. Messages of one file all
// come through the same queue, so they are handled in send order.
class SpillWriter {
 public:
  SpillWriter(delivery::Channel<Message>::Receiver receiver, std::shared_ptr<Shared> shared)
      : receiver_(std::move(receiver)), shared_(std::move(shared)) {}

  void run() {
    while (true) {
      Message message;
      // The deadline starts afresh for each message, so sweep runs only after a full second
      // without one. While messages keep coming, a file that left Writing is closed by its own
      // next Chunk or Finish.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      delivery::ReceiveStatus status = receiver_.receive_until(deadline, message);
      if (status == delivery::ReceiveStatus::closed) break;
      if (status == delivery::ReceiveStatus::timeout) {
        sweep();
        continue;
      }
      if (auto* open = std::get_if<Open>(&message)) {
        handle(*open);
      } else if (auto* chunk = std::get_if<Chunk>(&message)) {
        handle(*chunk);
      } else if (auto* finish = std::get_if<Finish>(&message)) {
        handle(*finish);
      }
    }
    for (auto& [path, entry] : open_) entry.writer->close();
    open_.clear();
  }

 private:
  void handle(Open& m) {
    if (m.file.state() != State::Writing) return;
    int fd = m.file.create();
    if (fd < 0) {
      m.file.lose();
      return;
    }
    // An entry left under the same path is closed and erased first, because emplace would keep the
    // old entry and discard the new one.
    auto found = open_.find(m.file.path());
    if (found != open_.end()) {
      found->second.writer->close();
      open_.erase(found);
    }
    OpenFile entry{m.file, std::make_unique<BudgetWriter>(fd, m.file)};
    open_.emplace(m.file.path(), std::move(entry));
  }

  void handle(Chunk& m) {
    std::uint64_t n = m.bytes ? m.bytes->size() : 0;
    // Lowered before any of the early returns below, so a chunk that is dropped leaves the count
    // just as a written one does.
    shared_->queued_bytes.fetch_sub(n, std::memory_order_acq_rel);
    if (m.file.state() != State::Writing) {
      remove(m.file.path());
      return;
    }
    // Once one chunk has been left out, later ones are dropped too, even if they would fit; the
    // file then holds an unbroken beginning of the stream.
    if (m.file.truncated()) return;
    auto found = open_.find(m.file.path());
    if (found == open_.end()) {
      m.file.lose();
      return;
    }
    // A refused reservation drops this chunk whole but keeps the entry open, so Finish can still
    // end the file as Done, marked truncated.
    if (!reserve(m.file, n)) {
      m.file.set_truncated();
      return;
    }
    // Reserved just above: buffering must not charge it again.
    if (!found->second.writer->write_uncharged(*m.bytes)) {
      remove(m.file.path());
      m.file.lose();
    }
  }

  void handle(Finish& m) {
    // Set before finish gives the outcome, so a reader that waits for the outcome and then asks
    // for truncated() sees the flag.
    if (m.truncated) m.file.set_truncated();
    auto found = open_.find(m.file.path());
    // Done needs both an entry that is still open and a close that succeeds; a file dropped
    // earlier ends as Lost.
    State outcome = State::Lost;
    if (found != open_.end()) {
      if (found->second.writer->close()) outcome = State::Done;
      open_.erase(found);
    }
    m.file.finish(outcome);
  }

  // Entries whose producer lost the file are closed.
  void sweep() {
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->second.file.state() != State::Writing) {
        it->second.writer->close();
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void remove(const std::string& path) {
    auto found = open_.find(path);
    if (found == open_.end()) return;
    found->second.writer->close();
    open_.erase(found);
  }

  delivery::Channel<Message>::Receiver receiver_;
  std::shared_ptr<Shared> shared_;
  std::map<std::string, OpenFile> open_;
};

}  // namespace

void run_part_job(SpillStore::PartJob& job, const std::shared_ptr<Shared>& shared) {
  std::optional<SpillFile> result;
  auto [n, file] = new_file_numbered(shared);
  (void)n;
  int fd = file.create();
  if (fd >= 0) {
    BudgetWriter writer(fd, file);
    bool ok = job.writer(writer);
    // close stands on the left so that it runs even when the job's writer failed.
    ok = writer.close() && ok;
    file.finish(ok ? State::Done : State::Lost);
    if (ok) result = file;
  }
  // Reached on failure as well: the charge is given back and the result resolved, empty if need
  // be, so that a waiter is not left hanging.
  shared->inflight_bytes.fetch_sub(job.charge, std::memory_order_acq_rel);
  job.result->resolve(std::move(result));
}

bool start_spill_writer(std::size_t index, delivery::Channel<Message>::Receiver receiver,
                        std::shared_ptr<Shared> shared) {
  try {
    // The closure owns the receiver and a share of Shared, since the detached thread may outlive
    // the caller.
    std::thread([index, receiver = std::move(receiver), shared = std::move(shared)]() mutable {
      delivery::name_this_thread("tes-spill-" + std::to_string(index));
      SpillWriter(std::move(receiver), std::move(shared)).run();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool start_part_writer(std::size_t index,
                       delivery::Channel<SpillStore::PartItem>::Receiver receiver,
                       std::shared_ptr<Shared> shared) {
  try {
    std::thread([index, receiver = std::move(receiver), shared = std::move(shared)]() mutable {
      delivery::name_this_thread("tes-part-" + std::to_string(index));
      while (true) {
        SpillStore::PartItem item;
        if (receiver.receive(item) != delivery::ReceiveStatus::item) break;
        if (item) run_part_job(*item, shared);
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace capture::spill
