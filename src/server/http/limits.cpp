/*
 * Bounds what the server takes on: connections by its descriptor limit, and request bytes by one
 * process-wide atomic count, `BodyBytes::held`. Growth that may be refused goes through
 * `take_process`; what is freed returns through `give_process`, which may ring `release_due`.
 * `BodyBounds` counts a body against its connection and the process and sets its read deadline,
 * while the `RequestAccount` it creates counts held, reserved and answer bytes separately. Both
 * give back what they still count when destroyed.
 */
#include "server/http/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "common/saturating.h"
#include "common/string_room.h"

namespace server::http {

std::size_t connection_high_water(std::uint64_t descriptor_limit) {
  // At most half the limit, so the subtraction below cannot wrap: 1024 descriptors reserve 128 to
  // 512 whatever the constant is, leaving a mark of 512 to 896. A limit of 0 still yields 1.
  const std::uint64_t reserve =
      std::max(descriptor_limit / 8, std::min(kDescriptorReserve, descriptor_limit / 2));
  const std::uint64_t mark = std::max<std::uint64_t>(descriptor_limit - reserve, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(mark, std::numeric_limits<std::size_t>::max()));
}

std::size_t connection_high_water() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return connection_high_water(static_cast<std::uint64_t>(limit.rlim_cur));
}

void BodyBytes::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  const std::uint64_t before = released.fetch_add(bytes, std::memory_order_relaxed);
  // Rings only when the running total crosses a multiple of the step, and once however many it
  // crosses: with a step of 100, going from 90 to 110 rings, from 110 to 150 does not.
  if (before / kReleaseStepBytes != (before + bytes) / kReleaseStepBytes) release_due.ring();
}

namespace {

// Adds `more` to the process's count unless that would pass `limit`.
bool take_process(BodyBytes& process, std::uint64_t limit, std::uint64_t more) {
  std::uint64_t held = process.held.load(std::memory_order_relaxed);
  do {
    // The first test keeps `limit - held` from wrapping, since `recount` can push the count past
    // the limit. A failed exchange reloads `held`, so the limit is tested again.
    if (held > limit || more > limit - held) return false;
  } while (!process.held.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  return true;
}

void give_process(BodyBytes& process, std::uint64_t freed) {
  if (freed == 0) return;
  process.held.fetch_sub(freed, std::memory_order_relaxed);
  process.give_back(freed);
}

}  // namespace

RequestAccount::RequestAccount(std::uint64_t process_limit, std::shared_ptr<BodyBytes> process)
    : limit_(process_limit), process_(std::move(process)) {}

RequestAccount::~RequestAccount() {
  leave_answer_line();
  give_process(*process_, counted());
}

// Held bytes fill the reservation before they add to it: with 100 reserved, holding 30 counts 100
// and holding 130 counts 130. Answer bytes always come on top.
std::uint64_t RequestAccount::counted() const { return std::max(held_, reserved_) + answer_; }

// `before` must be `counted()` from ahead of the change. Growth is added here without a limit
// check, so callers that may be refused take it first.
void RequestAccount::recount(std::uint64_t before) {
  const std::uint64_t now = counted();
  if (now > before) process_->held.fetch_add(now - before, std::memory_order_relaxed);
  else give_process(*process_, before - now);
}

bool RequestAccount::charge(std::uint64_t bytes) {
  if (bytes > limit_ - std::min(held_, limit_)) return false;
  const std::uint64_t before = counted();
  const std::uint64_t after = std::max(held_ + bytes, reserved_) + answer_;
  if (after > before) {
    const AnswerLine::Turn turn = ticket_ ? process_->answers.turn(*ticket_) : AnswerLine::Turn{};
    const bool small = held_ + bytes <= limit_ / kSmallAnswerShare;
    // A ticket's `keep_free` lowers the limit for this charge alone: 20 of 100 leaves 80. A
    // refusal changes no count, but records the total wanted in the line; a later success clears
    // it.
    if ((turn.behind_a_waiter && !small) ||
        !take_process(*process_, limit_ - std::min(turn.keep_free, limit_), after - before)) {
      if (ticket_) process_->answers.want(*ticket_, held_ + bytes);
      return false;
    }
  }
  held_ += bytes;
  if (ticket_) {
    process_->answers.note(*ticket_, held_);
    process_->answers.want(*ticket_, 0);
  }
  return true;
}

void RequestAccount::join_answer_line(std::uint64_t more) {
  leave_answer_line();
  ticket_ = process_->answers.join(held_, common::saturating_add(held_, more));
}

void RequestAccount::leave_answer_line() {
  if (ticket_) process_->answers.leave(*ticket_);
  ticket_.reset();
}

// Asks whether `bytes` would fit if no other request held anything, leaving out `passing` bytes of
// its own. With a limit of 100, 60 held, 20 of answer and 30 passing, 50 fit and 51 do not.
bool RequestAccount::could_take_alone(std::uint64_t bytes, std::uint64_t passing) const {
  const std::uint64_t holds = held_ + answer_ - std::min(passing, held_ + answer_);
  return holds <= limit_ && bytes <= limit_ - holds;
}

void RequestAccount::refund(std::uint64_t bytes) {
  const std::uint64_t before = counted();
  held_ -= std::min(bytes, held_);
  if (ticket_) process_->answers.note(*ticket_, held_);
  recount(before);
}

// Replaces the earlier reservation rather than adding to it; on refusal the earlier one stands.
bool RequestAccount::reserve(std::uint64_t bytes) {
  if (bytes > limit_) return false;
  const std::uint64_t before = counted();
  const std::uint64_t after = std::max(held_, bytes) + answer_;
  if (after > before && !take_process(*process_, limit_, after - before)) return false;
  reserved_ = bytes;
  // Taken already when it grew; given back here when it shrank.
  recount(std::max(before, after));
  return true;
}

void RequestAccount::end_reservation() {
  const std::uint64_t before = counted();
  reserved_ = 0;
  recount(before);
}

void RequestAccount::hold_answer(std::uint64_t bytes) {
  const std::uint64_t before = counted();
  reserved_ = 0;
  // Swapped for the reservation under one recount, so the bytes they share never leave the
  // process's count for another request to take.
  answer_ = bytes;
  recount(before);
}

BodyBounds::BodyBounds(const ServerLimits& limits, std::uint64_t& connection_held, std::shared_ptr<BodyBytes> process,
                       Clock::time_point head_arrived)
    : limits_(limits),
      connection_held_(connection_held),
      process_(process),
      account_(std::make_shared<RequestAccount>(limits.body_bytes_per_process, std::move(process))),
      deadline_(head_arrived + limits.body_time) {}

BodyBounds::~BodyBounds() { release(); }

// `total` is cumulative: with 40 charged, a total of 100 takes 60. The connection is tested first,
// so a refusal by either bound leaves nothing to undo.
std::optional<BodyError> BodyBounds::charge(std::uint64_t total) {
  if (total <= charged_) return std::nullopt;
  std::uint64_t more = total - charged_;
  if (more > limits_.body_bytes_per_connection - std::min(connection_held_, limits_.body_bytes_per_connection)) {
    return BodyError::busy;
  }
  if (!take_process(*process_, limits_.body_bytes_per_process, more)) return BodyError::busy;
  connection_held_ += more;
  charged_ = total;
  return std::nullopt;
}

std::optional<BodyError> BodyBounds::make_room(std::string& out, std::uint64_t consumed, std::size_t more,
                                               std::optional<std::uint64_t> most) {
  const std::size_t room = common::grown_room(out.capacity(), out.size() + more, most);
  // Charges the string's capacity, not just its contents, and does so before allocating, so a
  // refusal leaves `out` untouched.
  if (auto refused = charge(std::max<std::uint64_t>(consumed + more, room))) return refused;
  if (room > out.capacity()) common::reserve_exactly(out, room);
  return std::nullopt;
}

std::optional<BodyError> BodyBounds::hold(std::uint64_t total) {
  if (total >= charged_) return charge(total);
  const std::uint64_t freed = charged_ - total;
  connection_held_ -= freed;
  give_process(*process_, freed);
  charged_ = total;
  return std::nullopt;
}

BodyBounds::Clock::time_point BodyBounds::read_until(std::uint64_t received) {
  Clock::time_point now = Clock::now();
  if (!rate_start_) rate_start_ = now;
  if (limits_.body_min_rate == 0) return deadline_;
  // Each byte received buys 1/rate seconds past the grace.
  std::chrono::duration<double> bought(static_cast<double>(received) /
                                       static_cast<double>(limits_.body_min_rate));
  auto room = deadline_ - *rate_start_;
  auto allowed = limits_.body_rate_grace + bought;
  // Compared before the cast, so a huge allowance cannot overflow the clock's duration. At 1000
  // bytes a second with 5 seconds of grace, 10000 bytes allow 15 seconds from the first call,
  // never past the deadline.
  if (allowed >= room) return deadline_;
  return *rate_start_ + std::chrono::duration_cast<Clock::duration>(allowed);
}

// Shrinking to zero cannot be refused, hence the ignored result; a second call finds nothing to
// free.
void BodyBounds::release() {
  (void)hold(0);
  account_->end_reservation();
}

}  // namespace server::http
