#pragma once
// The response tap's state: what a client actually received, kept for the
// pending capture of its request. Every chunk goes to the client unchanged;
// a copy stays in memory, bounded by the collector's body budget, or past
// the in-memory ceiling streams to a spill file. The body's end, failure or
// abandonment hands the kept bytes to `Collector::finish_output`, which
// never blocks; when the record went to delivery, the answer is a verdict
// that the run time awaits on its loop. The tap never parses the body.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/collector/collector.h"
#include "capture/spill/store.h"

namespace capture::response {

// The body error a client sees when its capture was refused at the end.
inline constexpr std::string_view kPersistenceFailed = "capture persistence failed";

// Header lines of an answer, names lower-case.
using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// What the tap reads of an answer's head, once, at arming.
struct AnswerHead {
  std::uint16_t status = 0;
  bool sse = false;
  std::optional<std::string> deployment;
  std::optional<std::uint64_t> expected_length;
};

// Visible ASCII, with spaces and tabs.
bool visible_ascii(std::string_view value);
// "text/event-stream", case as written, parameters allowed after it.
bool event_stream_type(std::string_view content_type);
// An unsigned decimal below 2^64, with an optional leading "+".
std::optional<std::uint64_t> content_length(std::string_view value);
// `exact_size`: the body's own size when it knows it exactly.
AnswerHead read_head(std::uint16_t status, const HeaderList& headers,
                     std::optional<std::uint64_t> exact_size);

class Tap {
 public:
  // Claims the request's pending entry for this answer; null when nothing
  // is captured (no entry, or another answer already tapped it). An answer
  // without "x-request-id" first tells the entry to expect no relay.
  static std::unique_ptr<Tap> arm(std::shared_ptr<collector::Collector> collector, std::string request_id,
                                  std::uint16_t status, const HeaderList& headers,
                                  std::optional<std::uint64_t> exact_size);

  // Releasing finishes an unfinished tap as a client that went away; what
  // it still holds goes back to the budget.
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Whether the tap should hold a body permit before the first chunk: it
  // tees into memory and holds none yet.
  bool wants_permit() const;
  // Takes `count` permits of the collector's body semaphore; they go back
  // at finish when nothing is charged, else with the wire response.
  void hold_permit(std::uint32_t count);

  // Tees one chunk about to pass to the client and counts it as passed;
  // true when it completes the expected length (finish before passing it).
  // The chunk is copied once: into the buffer, or into the one shared copy
  // that the spill writer's queue holds.
  bool tee(std::string_view chunk);

  // Moves the kept bytes to a new spill file; true when the tap now spills
  // and the bytes kept so far were queued to it.
  bool start_spill();

  // Hands the capture over once, without blocking. Settled true when the
  // collector accepted it, or the host withdrew the capture; later calls
  // settle true. A later verdict that reads false still counts as accepted
  // when `withdrawn()` holds by then.
  collector::Handover finish(bool client_disconnected);
  // The host no longer wants this capture: its failure is not the client's.
  bool withdrawn() const { return withdrawn_->load(std::memory_order_acquire); }

  bool finished() const { return finished_; }
  bool truncated() const { return truncated_; }
  std::uint64_t charged() const { return charged_; }
  bool spilling() const { return spill_.has_value(); }
  const AnswerHead& head() const { return head_; }

 private:
  Tap(std::shared_ptr<collector::Collector> collector, std::string request_id, AnswerHead head,
      std::shared_ptr<std::atomic<bool>> withdrawn);

  void tee_spilling(std::string_view chunk);
  void tee_in_memory(std::string_view chunk);
  void give_back_charge();

  std::optional<spill::SpillStream> spill_;
  std::string request_id_;
  std::string buffer_;
  std::shared_ptr<collector::Collector> collector_;
  std::shared_ptr<std::atomic<bool>> withdrawn_;
  std::uint64_t charged_ = 0;
  std::optional<std::uint32_t> permit_;
  AnswerHead head_;
  std::uint64_t bytes_passed_ = 0;
  bool truncated_ = false;
  bool finished_ = false;
};

}  // namespace capture::response
