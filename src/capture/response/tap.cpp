/*
 * Keeps a copy of an answer's body while it passes to the client, and hands it to the collector
 * once. `arm` claims the pending request and reads the head; `tee` adds each chunk to a buffer or
 * a spill stream; `finish`, called by the owner or else by the destructor, moves the bytes, their
 * budget charge and the flags into a `WireResponse`. `charged_` follows the capacity reserved for
 * the buffer and drops to zero when a spill starts. Once `truncated_` is set no further chunk is
 * kept, but passed bytes are still counted.
 */
#include "capture/response/tap.h"

#include <limits>

#include "capture/budget/budget.h"

namespace capture::response {

namespace {

constexpr std::string_view kEventStream = "text/event-stream";

std::optional<std::string_view> header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

bool event_stream_type(std::string_view content_type) {
  return visible_ascii(content_type) && content_type.size() >= kEventStream.size() &&
         content_type.substr(0, kEventStream.size()) == kEventStream;
}

std::optional<std::uint64_t> content_length(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that n * 10 + digit fits: after 1844674407370955161 a 5 gives
    // exactly 2^64 - 1 and is accepted, a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

AnswerHead read_head(std::uint16_t status, const HeaderList& headers, std::optional<std::uint64_t> exact_size) {
  AnswerHead head;
  head.status = status;
  if (auto type = header(headers, "content-type")) head.sse = event_stream_type(*type);
  if (auto deployment = header(headers, "x-gateway-deployment"); deployment && visible_ascii(*deployment)) {
    head.deployment = std::string(*deployment);
  }
  // The body's own size wins over the header, which is then not even parsed. With neither, `tee`
  // never reports completion.
  if (exact_size) {
    head.expected_length = exact_size;
  } else if (auto length = header(headers, "content-length")) {
    head.expected_length = content_length(*length);
  }
  return head;
}

std::unique_ptr<Tap> Tap::arm(std::shared_ptr<collector::Collector> collector, std::string request_id,
                              std::uint16_t status, const HeaderList& headers,
                              std::optional<std::uint64_t> exact_size) {
  if (!collector) return nullptr;
  // Relay metadata comes only for answers of admitted requests, which carry
  // x-request-id; without it the entry must not wait for one.
  if (!header(headers, "x-request-id")) collector->clear_relay_expected(request_id);
  // The shared flag is both the proof of the claim and the way the host later withdraws the
  // capture; null means there is nothing to tap.
  std::shared_ptr<std::atomic<bool>> withdrawn = collector->claim_response_tap(request_id);
  if (!withdrawn) return nullptr;
  AnswerHead head = read_head(status, headers, exact_size);
  return std::unique_ptr<Tap>(new Tap(std::move(collector), std::move(request_id), std::move(head),
                                      std::move(withdrawn)));
}

Tap::Tap(std::shared_ptr<collector::Collector> collector, std::string request_id, AnswerHead head,
         std::shared_ptr<std::atomic<bool>> withdrawn)
    : request_id_(std::move(request_id)),
      collector_(std::move(collector)),
      withdrawn_(std::move(withdrawn)),
      head_(std::move(head)) {}

Tap::~Tap() {
  finish(true);
  give_back_charge();
  // `finish` has already passed on a permit held before it. What is left here is one taken after
  // the tap had finished.
  if (permit_) {
    if (const auto& permits = collector_->body_budget()->permits) permits->release(*permit_);
  }
}

bool Tap::wants_permit() const { return !permit_ && !finished_ && !collector_->has_spill(); }

void Tap::hold_permit(std::uint32_t count) { permit_ = count; }

void Tap::give_back_charge() {
  if (charged_ == 0) return;
  collector_->body_budget()->give_back(charged_);
  charged_ = 0;
}

bool Tap::tee(std::string_view chunk) {
  const std::uint64_t n = chunk.size();
  if (!truncated_ && !finished_ && n > 0) {
    if (spill_) tee_spilling(chunk);
    else tee_in_memory(chunk);
  }
  bytes_passed_ = budget::add(bytes_passed_, n);
  // Equality, not "at least": with 10 expected, chunks of 6 and 4 give false, then true, while a
  // chunk that overshoots gives false. Bytes count even when no copy was kept, so a truncated tap
  // still reports the end.
  return head_.expected_length && bytes_passed_ == *head_.expected_length && !finished_;
}

void Tap::tee_spilling(std::string_view chunk) {
  if (withdrawn_->load(std::memory_order_acquire)) {
    spill_.reset();  // the unfinished file is lost
    truncated_ = true;
    return;
  }
  if (spill_->truncated()) {
    truncated_ = true;
    return;
  }
  spill_->chunk(std::make_shared<const std::string>(chunk));
  // Tested again because this very chunk may be the one the stream could not take.
  if (spill_->truncated()) truncated_ = true;
}

void Tap::tee_in_memory(std::string_view chunk) {
  const std::uint64_t ceiling = collector_->configuration().maximum_response_bytes;
  const std::uint64_t pending_ceiling = collector_->configuration().maximum_pending_bytes;
  const std::uint64_t n = chunk.size();
  if (buffer_.size() > std::numeric_limits<std::uint64_t>::max() - n) {
    truncated_ = true;
    return;
  }
  const std::uint64_t need = buffer_.size() + n;
  // Way out when memory is refused, by the ceiling or by the budget. The bytes kept so far go to
  // the stream before this chunk, which keeps them in order; if no spill can start, the capture
  // ends as truncated.
  auto spill_instead = [&] {
    if (!start_spill()) {
      truncated_ = true;
      return;
    }
    tee_spilling(chunk);
  };
  if (need > ceiling) return spill_instead();
  if (need > buffer_.capacity()) {
    // Geometric growth keeps teeing linear in the bytes teed; each step is
    // reserved before it is allocated, and charged at the capacity held.
    const std::uint64_t target = std::min(std::max(budget::add(need, 4095), budget::add(charged_, charged_)), ceiling);
    // Only the growth beyond the present charge is reserved; the inner minimum keeps the
    // subtraction from going below zero.
    const std::uint64_t extra = target - std::min<std::uint64_t>(target, charged_);
    BodyBudget& budget = *collector_->body_budget();
    if (!budget.reserve(extra, pending_ceiling)) return spill_instead();
    charged_ += extra;
    // A fresh string gets exactly what it reserves.
    std::string grown;
    try {
      grown.reserve(static_cast<std::size_t>(target));
    } catch (const std::bad_alloc&) {
      truncated_ = true;
      return;
    }
    grown.append(buffer_);
    buffer_.swap(grown);
    // `reserve` may allocate more than it was asked for. The surplus is charged too, or the budget
    // would count less than is held; if it is refused, the buffer is freed before its charge goes
    // back.
    if (buffer_.capacity() > charged_) {
      const std::uint64_t more = buffer_.capacity() - charged_;
      if (!budget.reserve(more, pending_ceiling)) {
        std::string().swap(buffer_);
        give_back_charge();
        truncated_ = true;
        return;
      }
      charged_ += more;
    }
  }
  buffer_.append(chunk);
}

bool Tap::start_spill() {
  std::optional<spill::SpillStream> stream = collector_->start_response_spill();
  if (!stream) return false;
  std::string kept = std::move(buffer_);
  // A moved-from string has no specified content; the swap makes the buffer surely empty, so
  // `finish` cannot hand over bytes that went to the stream.
  std::string().swap(buffer_);
  give_back_charge();
  bool queued = true;
  if (!kept.empty()) {
    stream->chunk(std::make_shared<const std::string>(std::move(kept)));
    queued = !stream->truncated();
  }
  spill_ = std::move(stream);  // a replaced stream loses its file
  return queued;
}

collector::Handover Tap::finish(bool client_disconnected) {
  if (finished_) return collector::Handover::now(true);
  finished_ = true;
  // Permits count bytes: only what the buffer holds stays taken.
  if (permit_ && charged_ < *permit_) {
    if (const auto& permits = collector_->body_budget()->permits) {
      permits->release(static_cast<std::uint32_t>(*permit_ - charged_));
    }
    permit_ = static_cast<std::uint32_t>(charged_);
  }
  WireResponse wire;
  wire.body = std::move(buffer_);
  std::string().swap(buffer_);
  if (spill_) {
    wire.spill = std::make_shared<spill::SpillFile>(spill_->finish());
    spill_.reset();
  }
  // The exchanges leave the tap with no charge and no permit, so the destructor does not return
  // what the wire response now owns.
  wire.charge = BodyCharge(collector_->body_budget(), std::exchange(charged_, 0), std::exchange(permit_, std::nullopt));
  // With a spill store the record has no size limit here, so decoding does not halve frames or
  // refuse a document for its size.
  wire.maximum = collector_->has_spill() ? std::numeric_limits<std::uint64_t>::max()
                                         : collector_->configuration().maximum_response_bytes;
  wire.body_ceiling = collector_->configuration().maximum_pending_bytes;
  wire.status = head_.status;
  wire.sse = head_.sse;
  wire.truncated = truncated_;
  wire.client_disconnected = client_disconnected;
  collector::Handover handover = collector_->finish_output(request_id_, std::nullopt, std::move(wire), head_.deployment);
  // A capture the host no longer wants is not a failure.
  if (handover.settled && !*handover.settled) handover.settled = withdrawn();
  return handover;
}

}  // namespace capture::response
