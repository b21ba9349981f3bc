#include "capture/route/capture_response.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "capture/response/tap.h"
#include "capture/route/verdict.h"
#include "runtime/oneshot.h"

namespace capture::route {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using server::http::BodyChunk;
using server::http::BodyReceiver;
using server::http::BodySender;

// An unfinished tap whose task ends early (the client went away, or the run
// time dropped the task) is finished as abandoned; nobody awaits its verdict.
class FinishOnExit {
 public:
  explicit FinishOnExit(std::shared_ptr<response::Tap> tap) : tap_(std::move(tap)) {}
  ~FinishOnExit() {
    if (tap_ && !tap_->finished()) tap_->finish(true);
  }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  std::shared_ptr<response::Tap> tap_;
};

// Finishes the tap and awaits delivery's verdict on this loop. Delivery
// answers every record, at the latest when its retry window ends, so the
// answer waits through an outage instead of being cut while the record may
// still be stored. A stop whose grace has ended releases the wait: the
// answer is finished and the record stays with delivery, whose drain at the
// stop delivers it or names it with its line.
asio::awaitable<bool> finish_tap(std::shared_ptr<response::Tap> tap, std::shared_ptr<AnswerRelease> release) {
  collector::Handover handover = tap->finish(false);
  if (handover.settled) co_return *handover.settled;
  constexpr auto kNoDeadline = collector::Clock::time_point::max();
  if (!release) {
    std::optional<std::optional<bool>> answer = co_await await_verdict(handover.verdict, kNoDeadline);
    co_return (answer && *answer == std::optional<bool>(true)) || tap->withdrawn();
  }
  release->waiting.fetch_add(1);
  auto released = std::make_shared<bool>(false);
  auto watch_release = [](std::shared_ptr<AnswerRelease> r, std::shared_ptr<bool> out) -> asio::awaitable<void> {
    *out = co_await r->released.wait();
  };
  std::variant<std::optional<std::optional<bool>>, std::monostate> first =
      co_await (await_verdict(handover.verdict, kNoDeadline) || watch_release(release, released));
  release->waiting.fetch_sub(1);
  if (first.index() == 1 && *released) co_return true;
  auto answer = first.index() == 0 ? std::get<0>(first) : handover.verdict->poll();
  co_return (answer && *answer == std::optional<bool>(true)) || tap->withdrawn();
}

// The route's body: its stream, or its whole body as one chunk.
struct Inner {
  std::shared_ptr<BodyReceiver> stream;
  std::optional<std::string> whole;

  asio::awaitable<BodyReceiver::Status> receive(BodyChunk& out) {
    if (!stream) {
      if (!whole || whole->empty()) co_return BodyReceiver::Status::end;
      out = BodyChunk(std::move(*whole));
      whole.reset();
      co_return BodyReceiver::Status::chunk;
    }
    co_return co_await stream->receive(out);
  }
  void close() {
    if (stream) stream->close();
  }
};

asio::awaitable<void> pump(std::shared_ptr<response::Tap> tap, Inner inner, BodySender out,
                           std::shared_ptr<TapPermits> permits) {
  FinishOnExit guard(tap);
  std::shared_ptr<AnswerRelease> release = permits ? permits->current_run() : nullptr;
  if (permits && permits->budgeted() && tap->wants_permit()) tap->hold_permit(co_await permits->acquire());
  constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  for (;;) {
    BodyChunk chunk;
    switch (co_await inner.receive(chunk)) {
      case BodyReceiver::Status::aborted:
        tap->finish(true);
        out.abort();
        co_return;
      case BodyReceiver::Status::end:
        if (!co_await finish_tap(tap, release)) out.abort();
        co_return;
      case BodyReceiver::Status::chunk:
        break;
    }
    // The last byte of a known length finishes the capture before the
    // client has it, so that a refusal can still break the body off.
    if (tap->tee(chunk.bytes()) && !co_await finish_tap(tap, release)) {
      out.abort();
      inner.close();
      co_return;
    }
    if (!co_await out.send(std::move(chunk), kNoDeadline)) {
      inner.close();  // the client is gone; the guard finishes as abandoned
      co_return;
    }
  }
}

}  // namespace

struct TapPermits::Waiter {
  std::uint32_t count = 0;
  runtime::Oneshot<bool>::Sender wake;
  bool granted = false;  // under the mutex
};

// Takes a waiter out of the queue when its coroutine ends before it could
// take its permits, and gives back what was granted meanwhile.
class TapPermits::Leave {
 public:
  Leave(TapPermits& owner, std::shared_ptr<Waiter> waiter) : owner_(owner), waiter_(std::move(waiter)) {}
  ~Leave() {
    if (waiter_) owner_.leave(waiter_);
  }
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  void taken() { waiter_.reset(); }

 private:
  TapPermits& owner_;
  std::shared_ptr<Waiter> waiter_;
};

TapPermits::TapPermits(std::uint64_t capacity, std::uint32_t per_answer, bool budgeted)
    // An answer larger than the whole budget would wait for ever.
    : per_answer_(static_cast<std::uint32_t>(std::min<std::uint64_t>(per_answer, capacity))),
      budgeted_(budgeted),
      available_(capacity) {}

std::shared_ptr<AnswerRelease> TapPermits::open_run() {
  auto run = std::make_shared<AnswerRelease>();
  std::lock_guard lock(mutex_);
  run_ = run;
  return run;
}

std::shared_ptr<AnswerRelease> TapPermits::current_run() const {
  std::lock_guard lock(mutex_);
  return run_;
}

asio::awaitable<std::uint32_t> TapPermits::acquire() {
  auto [wake, woken] = runtime::Oneshot<bool>::make();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && available_ >= per_answer_) {
      available_ -= per_answer_;
      co_return per_answer_;
    }
    waiter->count = per_answer_;
    waiter->wake = std::move(wake);
    queue_.push_back(waiter);
  }
  Leave leave(*this, waiter);
  co_await woken.receive();
  leave.taken();
  co_return per_answer_;
}

TapPermits::Wakes TapPermits::grant_locked() {
  Wakes granted;
  while (!queue_.empty() && available_ >= queue_.front()->count) {
    available_ -= queue_.front()->count;
    queue_.front()->granted = true;
    granted.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return granted;
}

void TapPermits::wake(Wakes wakes) {
  // Outside the lock: each wake resumes its coroutine on its own loop.
  for (auto& w : wakes) w->wake.send(true);
}

void TapPermits::release(std::uint32_t count) {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    available_ += count;
    wakes = grant_locked();
  }
  wake(std::move(wakes));
}

void TapPermits::leave(const std::shared_ptr<Waiter>& waiter) {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      available_ += waiter->count;
    } else {
      std::erase(queue_, waiter);
    }
    // A smaller queue head may fit now.
    wakes = grant_locked();
  }
  wake(std::move(wakes));
}

std::uint64_t TapPermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::shared_ptr<TapPermits> make_body_permits(const collector::Configuration& configuration) {
  const bool budgeted = !configuration.spill && configuration.maximum_response_bytes != 0;
  return std::make_shared<TapPermits>(configuration.maximum_pending_bytes,
                                      static_cast<std::uint32_t>(configuration.maximum_response_bytes), budgeted);
}

response::HeaderList head_lines(const std::vector<server::http::HeaderField>& headers) {
  response::HeaderList lines;
  lines.reserve(headers.size());
  for (const auto& field : headers) lines.emplace_back(field.name, field.value);
  return lines;
}

std::optional<std::uint64_t> exact_size(const server::http::Response& answer) {
  // A stream of known length (a stored answer read in place) is as exact as
  // a whole body.
  if (answer.stream) return answer.stream_length;
  return answer.body.size();
}

server::http::Response capture_response(const std::shared_ptr<collector::Collector>& collector,
                                        std::string_view request_id, server::http::Response answer,
                                        const asio::any_io_executor& executor) {
  if (!collector) return answer;
  const std::optional<std::uint64_t> exact = exact_size(answer);
  std::unique_ptr<response::Tap> tap =
      response::Tap::arm(collector, std::string(request_id), answer.status, head_lines(answer.headers), exact);
  if (!tap) return answer;

  Inner inner;
  if (answer.stream) inner.stream = std::move(answer.stream);
  else inner.whole = std::move(answer.body);
  answer.body.clear();
  auto [sender, receiver] = server::http::make_body_channel();
  answer.stream = std::move(receiver);
  // The head goes out as the whole body's would have: with its length.
  if (exact) answer.stream_length = exact;
  auto permits = std::dynamic_pointer_cast<TapPermits>(collector->body_budget()->permits);
  asio::co_spawn(executor,
                 pump(std::shared_ptr<response::Tap>(std::move(tap)), std::move(inner), std::move(sender),
                      std::move(permits)),
                 asio::detached);
  return answer;
}

}  // namespace capture::route
