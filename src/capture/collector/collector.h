#pragma once
// The capture collector: the one object shared by the Python host, the
// server's routes and relay, and capture delivery. A request registered with
// `begin` becomes a pending entry keyed by its request id; later calls add
// the model, the response, reasoning, logprobs and relay metadata, settle
// it, and hand the finished record to delivery. Entries nobody finishes
// expire lazily after `ttl_seconds`.
//
// Locking: every change to the pending set happens under its one mutex,
// which is never held while calling delivery, the spill store, the run
// time's permits or anything else that locks. Refusals never raise; each is
// counted once in `skipped`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/collector/admission.h"
#include "capture/collector/configuration.h"
#include "capture/collector/delivery_port.h"
#include "capture/collector/pending.h"
#include "capture/collector/seams.h"
#include "capture/logprobs/buffer.h"
#include "capture/record/record.h"
#include "capture/response/body_budget.h"
#include "capture/response/wire.h"
#include "events/tool_call.h"

namespace capture::collector {

class Collector {
 public:
  struct Parts {
    Configuration configuration;
    std::shared_ptr<DeliveryPort> delivery;
    // Present for a destination that accepts split records and a spill
    // section.
    std::shared_ptr<MessageSpill> spill;
    // The run time's semaphore behind the body budget; may be absent where
    // no response is tapped.
    std::shared_ptr<response::BodyPermits> body_permits;
    // Monotonic clock; the steady clock unless a test sets one.
    Now now;
  };

  explicit Collector(Parts parts);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Configuration& configuration() const { return configuration_; }
  const std::shared_ptr<Counters>& counters() const { return counters_; }
  const std::shared_ptr<response::BodyBudget>& body_budget() const { return body_budget_; }
  bool has_spill() const { return spill_ != nullptr; }
  // A spill file for a response body, when there is a spill store.
  std::optional<spill::SpillStream> start_response_spill() const {
    return spill_ ? spill_->start_response_stream() : std::nullopt;
  }
  std::uint64_t skipped() const { return counters_->skipped.load(std::memory_order_acquire); }
  std::uint64_t admitted() const { return counters_->admitted.load(std::memory_order_acquire); }
  std::uint64_t handed_bytes() const { return counters_->handed_bytes.load(std::memory_order_acquire); }
  // (pending, bytes, success, failure, overload, skip), as CaptureCollector
  // reports them.
  struct Counts {
    std::uint64_t pending = 0;
    std::uint64_t bytes = 0;
    std::uint64_t success = 0;
    std::uint64_t failure = 0;
    std::uint64_t overload = 0;
    std::uint64_t skip = 0;
  };
  Counts counts() const;
  std::uint64_t maintenance_failures() const;
  // Upper bound of what one record may hold of provider output.
  std::uint64_t record_output_limit() const;

  // --- Registration -------------------------------------------------------
  // Refuses at once what the collector cannot take (closed, the pending
  // count or bytes, judged on the context as handed, a request already
  // pending) and reserves its place; then stores the context by the relayed
  // body's rules (`storable_context`), bounds the request (when
  // `truncate_request`), spills large messages, builds the record and
  // inserts the entry. False when refused.
  bool begin(record::Request request);
  // The host's begin request text: size pre-check, strict reading, the
  // lossless source of a context holding wide numbers, then `begin`.
  bool begin_text(std::string_view request_json);
  // Drops the pending entry of a request the gateway refused after the host
  // began it (an admission reply it could not serve, a permit never
  // granted): no answer will finish it. Counted in `skipped`, with a
  // `capture_record_dropped` line (`reason` "unserved"); false when there
  // was no entry.
  bool drop_unserved(std::string_view request_id);

  // --- Host methods ------------------------------------------------------
  void select_model(std::string_view request_id, std::string_view model_id);
  bool claim_relay(std::string_view request_id);
  // Emits the entry when this completes it: the hand-over's verdict, which a
  // host thread waits for (it settles to read its store, report or exit).
  Handover settle(std::string_view request_id, bool keep_prompt, bool keep_response);
  // Attaches the host's relay metadata and raw body once per claimed entry;
  // emits the entry when it was already finished and settled: then the
  // hand-over's verdict, which the host's thread waits for.
  Handover finish_relay(std::string_view request_id, std::string_view metadata_json, std::string body);

  // --- Response side -----------------------------------------------------
  // For the response tap: clears `relay_expected` (an answer without
  // x-request-id gets no relay metadata). No expiry sweep.
  void clear_relay_expected(std::string_view request_id);
  // For the response tap: claims the entry's response once; the entry's
  // withdrawn flag, or null when there is no entry or it was already tapped.
  std::shared_ptr<std::atomic<bool>> claim_response_tap(std::string_view request_id);

  // Stores what the client was finally sent and the attempt's metrics, then
  // emits the entry or keeps it pending. False when there is no entry or it
  // was refused; a later verdict when the entry was submitted to delivery.
  // Never blocks.
  Handover finish_output(std::string_view request_id, std::optional<record::Response> response,
                     std::optional<response::WireResponse> wire, std::optional<std::string> deployment_id);

  // The single hand-over to delivery, for an entry already out of the
  // pending set. Never called with the pending mutex held; never blocks.
  Handover emit_entry(Entry entry);

  // Stops admission and drains against the deadline, expiring abandoned
  // entries on the way; true when everything admitted was released and the
  // worker ended in time.
  bool close_until(Clock::time_point deadline);
  // After `close_until`: waits until the deadline for the records in doubt
  // (past their window inside a destination call) to be stored or lost, and
  // for the worker to end after them; true when every record handed over
  // reached its destination.
  bool delivered_all_until(Clock::time_point deadline);
  // Whether the calling thread is the delivery worker's, calling back from
  // the destination: a wait for a verdict there would wait for itself.
  bool on_delivery_thread() const { return delivery_ && delivery_->on_delivery_thread(); }

  // The expiry sweep for delivery's maintenance pass. It holds the pending
  // set weakly, so the worker never keeps a collector alive.
  std::function<void()> expiry_sweep() const;

  // --- Winner observation ------------------------------------------------
  void attach_observation(std::string_view request_id, std::shared_ptr<const ObservationSource> observation);
  // Opens the entry's logprob slot when the byte budget allows; whether the
  // slot exists.
  bool wants_logprobs(std::string_view request_id);
  void mark_logprobs_injected(std::string_view request_id);
  void reasoning(std::string_view request_id, std::string_view text);
  void append_gemini_part(std::string_view request_id, record::SharedValue part);
  void append_tool_call(std::string_view request_id, const events::CompletedToolCall& call);
  void append_logprobs(std::string_view request_id, std::vector<logprobs::Delta> deltas, bool truncated);

  // --- Reasoning checkpoint ----------------------------------------------
  struct CheckpointOffer {
    enum class Outcome { not_captured, failed, offered } outcome = Outcome::not_captured;
    std::optional<record::Record> record;  // when offered
    CheckpointLease lease;                 // when offered
  };
  // Pins the entry and builds the request-only checkpoint record, charged a
  // fixed estimate; `failed` for a second checkpoint or one over budget.
  CheckpointOffer offer_checkpoint(std::string_view request_id);
  // Hands an offered checkpoint to delivery without waiting for room.
  DeliveryPort::Ticket deliver_checkpoint(record::Record record, CheckpointLease lease);
  // Sets `unexposed` on the entry (its checkpoint never completed).
  void mark_unexposed(std::string_view request_id);

  // Whether an entry is pending (for tests and diagnostics).
  bool pending(std::string_view request_id);
  // Runs `fn` on the pending entry under the mutex; false without one. For
  // tests.
  template <class Fn>
  bool inspect(std::string_view request_id, Fn&& fn) {
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->entries.find(std::string(request_id));
    if (it == pending_->entries.end()) return false;
    fn(it->second);
    return true;
  }

 private:
  // The entry taken out of the map for an update, with its uncharged bytes
  // subtracted from the pending total; put back or dropped by the caller.
  std::optional<Entry> take(std::string_view request_id);
  void put_back(std::string request_id, Entry entry);
  std::uint64_t byte_load(const Entry& entry) const;
  bool over_budget(const Entry& entry) const;
  // What the entry may still be charged before the byte load is full.
  std::uint64_t headroom(const Entry& entry) const;
  void drop(Entry entry, Dropped& dropped);
  // A record whose JSON is already past the delivery's record limit where
  // no spill store can split it: refused at its hand-over and counted as an
  // overload, as the queue's own bounds are, rather than queued to fail.
  bool refuse_oversized(const record::Record& record) const;
  // The frame every observer append runs in: look up afresh, change, put
  // back, or drop the whole capture when `change` refuses.
  template <class Change>
  void append_in_frame(std::string_view request_id, Change&& change);

  const Configuration configuration_;
  const std::shared_ptr<DeliveryPort> delivery_;
  const std::shared_ptr<MessageSpill> spill_;
  const std::shared_ptr<Counters> counters_;
  const std::shared_ptr<Pending> pending_;
  const std::shared_ptr<response::BodyBudget> body_budget_;
};

// The client's session id for capture: the x-session-id header given exactly
// once, 1 to 512 bytes of visible ASCII. `values` are all of the header's
// occurrences in the request.
std::optional<std::string> session_id(const std::vector<std::string_view>& values);

}  // namespace capture::collector
