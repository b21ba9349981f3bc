#include "relay/upstream_relay.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/saturating.h"
#include "metrics/metrics.h"
#include "runtime/blocking.h"
#include "runtime/cancellation.h"

namespace relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using events::Event;

UpstreamRelay::UpstreamRelay(upstream::network::Response response, dialects::Dialect dialect,
                             dialects::CallIds call_ids, Clock::time_point first_token_deadline,
                             std::optional<std::string> reasoning_content_route)
    : normalizer_(dialect, std::move(call_ids), std::move(reasoning_content_route)),
      decoder_(dialect),
      body_(std::move(response)),
      tracks_tool_arguments_(dialect == dialects::Dialect::anthropic_messages),
      first_token_deadline_(first_token_deadline) {}

std::unique_ptr<UpstreamRelay> UpstreamRelay::new_with_reasoning_content_route(
    upstream::network::Response response, dialects::Dialect dialect, dialects::CallIds call_ids,
    Clock::time_point first_token_deadline, std::optional<std::string> reasoning_content_route) {
  return std::make_unique<UpstreamRelay>(std::move(response), dialect, std::move(call_ids), first_token_deadline,
                                         std::move(reasoning_content_route));
}

UpstreamRelay::~UpstreamRelay() {
  try {
    close_transport();
  } catch (...) {
    // Nothing may leave a destructor; the body was released first thing.
  }
}

void UpstreamRelay::set_stop_sequences(std::vector<std::string> sequences) {
  stop_guard_ = stop_sequences::StopSequenceGuard::make(std::move(sequences));
}

void UpstreamRelay::set_serialize_tool_calls(bool on) {
  if (on) {
    serializer_.emplace();
  } else {
    serializer_.reset();
  }
}

void UpstreamRelay::set_image_output(bool on) {
  image_output_ = on;
  if (on) decoder_.set_event_limit(kImageOutputEventLimit);
}

asio::awaitable<void> UpstreamRelay::normalize(std::string_view chunk, bool last,
                                               Clock::time_point deadline,
                                               std::optional<errors::Failure>& failure) {
  normalizer_.set_decode_deadline(deadline);
  auto step = [&] { failure = last ? finish_body() : feed_chunk(chunk); };
  if (!image_output_) {
    step();
    co_return;
  }
  // Image decoding runs on the pool, but the transfer belongs to this loop's
  // upstream engine: the job may end the body, and the transfer is then
  // freed here.
  std::optional<upstream::network::Response> transfer = std::move(body_);
  body_.reset();
  std::function<void()> job = step;
  co_await runtime::run_blocking(std::move(job));
  if (!ended_) body_ = std::move(transfer);
}

void UpstreamRelay::commit() {
  committed_ = true;
  if (progress_at_) awaiting_first_token_ = false;
}

void UpstreamRelay::end_first_token_wait() {
  // A relay that stops awaiting its first token always has a progress instant.
  if (progress_at_) awaiting_first_token_ = false;
}

void UpstreamRelay::release_body() {
  ended_ = true;
  body_.reset();  // frees the transfer; its connection may be pooled again
}

// Time limits ----------------------------------------------------------------

Clock::duration UpstreamRelay::allowance(Clock::duration idle) const {
  if (buffered_tool_arguments_.empty()) return idle;
  if (idle > Clock::duration::max() / 10) return Clock::duration::max();
  return idle * 10;
}

std::optional<errors::Failure> UpstreamRelay::read_failure(Clock::time_point deadline,
                                                           Clock::duration idle) const {
  const Clock::time_point now = Clock::now();
  if (now >= deadline) return stream_timeout_failure(deadline);
  if (provider_tools_.in_progress()) return std::nullopt;
  if (awaiting_first_token_) {
    if (now < first_token_deadline_) return std::nullopt;
    return first_token_failure();
  }
  if (!progress_at_ || now - *progress_at_ < allowance(idle)) return std::nullopt;
  return stalled_failure();
}

Clock::time_point UpstreamRelay::read_deadline(Clock::duration idle) const {
  const Clock::time_point now = Clock::now();
  if (provider_tools_.in_progress()) return common::saturating_add(now, idle);
  if (awaiting_first_token_) return first_token_deadline_;
  return common::saturating_add(progress_at_.value_or(now), allowance(idle));
}

// Reading --------------------------------------------------------------------

asio::awaitable<UpstreamRelay::BodyItem> UpstreamRelay::next_body_item(
    Clock::time_point until, std::string& chunk, upstream::network::TransportError& error) {
  for (;;) {
    if (!body_) co_return BodyItem::ended;
    switch (body_->try_take(chunk, error)) {
      case upstream::network::BodyState::data: co_return BodyItem::data;
      case upstream::network::BodyState::ended: co_return BodyItem::ended;
      case upstream::network::BodyState::failed: co_return BodyItem::failed;
      case upstream::network::BodyState::pending: break;
    }
    if (Clock::now() >= until) co_return BodyItem::timed_out;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    // Cancelling the body wait loses no bytes, so it races the timer.
    (void)co_await (body_->wait_body() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A caller going away cancels both, whichever ends first: no silence of
    // the provider's.
    co_await runtime::unwind_if_cancelled();
  }
}

Event UpstreamRelay::hand_out() {
  Event event = std::move(ready_.front());
  ready_.pop_front();
  if (!first_token_at_ && progress::is_token(event)) {
    first_token_at_ = WallClock::now();
    if (observation_) observation_->set_first_token_at(*first_token_at_);
  }
  if (observation_) {
    observation_->record(event);
    observation_->record_effective_terminal(event);
  }
  last_yield_at_ = Clock::now();
  if (observer_) observer_->observe(event);
  return event;
}

std::optional<errors::Failure> UpstreamRelay::feed_chunk(std::string_view chunk) {
  auto frames = decoder_.feed(chunk);
  if (!frames) return recover_or_fail(decoder_failure(std::move(frames.error())));
  for (const sse::SseEvent& frame : *frames) {
    auto produced = normalizer_.feed(frame);
    if (!produced) return recover_or_fail(std::move(produced.error()));
    queue_events(std::move(*produced));
  }
  return std::nullopt;
}

std::optional<errors::Failure> UpstreamRelay::finish_body() {
  release_body();
  auto last = decoder_.finish();
  if (!last) return recover_or_fail(decoder_failure(std::move(last.error())));
  if (*last) {
    auto produced = normalizer_.feed(**last);
    if (!produced) return recover_or_fail(std::move(produced.error()));
    queue_events(std::move(*produced));
  }
  auto closing = normalizer_.on_stream_end();
  if (!closing) return recover_or_fail(std::move(closing.error()));
  queue_events(std::move(*closing));
  return std::nullopt;
}

void UpstreamRelay::credit_held_time() {
  // Time the consumer held the previous event is not provider silence.
  if (!last_yield_at_) return;
  const Clock::duration held = std::max(Clock::now() - *last_yield_at_, Clock::duration::zero());
  last_yield_at_.reset();
  if (progress_at_) *progress_at_ = common::saturating_add(*progress_at_, held);
}

std::optional<Pulled> UpstreamRelay::fail_with(errors::Failure failure) {
  return Pulled(common::unexpected(std::move(failure)));
}

bool UpstreamRelay::take_data(const Wait& wait, Clock::time_point deadline, Clock::duration idle,
                              Clock::time_point started) {
  const Clock::time_point now = Clock::now();
  // A held terminal past its wait is released instead.
  if (wait.hold && (now >= deadline || now - *wait.hold >= idle)) {
    close_transport();
    return false;
  }
  if (!first_byte_seen_) {
    first_byte_seen_ = true;
    metrics::METRICS.time_to_first_byte.record(now - started);
  }
  return true;
}

std::optional<Pulled> UpstreamRelay::answer_in_hand(Clock::time_point deadline, Clock::duration idle,
                                                    Clock::time_point started, Wait& wait) {
  std::string chunk;
  upstream::network::TransportError error;
  for (;;) {
    if (!ready_.empty()) return Pulled(hand_out());
    GuardStep guarded = guard_next_pending();
    if (!guarded) return fail_with(std::move(guarded.error()));
    if (*guarded) continue;
    if (ended_) return Pulled(std::optional<Event>());
    // A Gemini terminal held back for trailing usage: more chunks are read
    // until the idle timeout after the hold, then it is released.
    wait.hold = normalizer_.withheld_at();
    if (wait.hold) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline || now - *wait.hold >= idle) {
        close_transport();
        continue;
      }
      wait.until = common::saturating_add(*wait.hold, idle);
    } else {
      if (auto late = read_failure(deadline, idle)) return fail_with(std::move(*late));
      wait.until = read_deadline(idle);
    }
    // Bytes already received are read here too, except where normalizing
    // them is work for the blocking pool.
    if (image_output_ || !body_) return std::nullopt;
    std::optional<errors::Failure> failure;
    switch (body_->try_take(chunk, error)) {
      case upstream::network::BodyState::pending:
        return std::nullopt;
      case upstream::network::BodyState::data:
        if (!take_data(wait, deadline, idle, started)) continue;
        normalizer_.set_decode_deadline(deadline);
        failure = feed_chunk(chunk);
        if (failure) return fail_with(std::move(*failure));
        // Lets other tasks run between the chunks of a held terminal.
        if (normalizer_.withheld_at()) {
          wait.yield = true;
          return std::nullopt;
        }
        continue;
      case upstream::network::BodyState::ended:
        normalizer_.set_decode_deadline(deadline);
        failure = finish_body();
        break;
      case upstream::network::BodyState::failed:
        failure = recover_or_fail(body_read_failure(error));
        break;
    }
    if (failure) return fail_with(std::move(*failure));
  }
}

std::optional<Pulled> UpstreamRelay::next_in_hand(Clock::time_point deadline, Clock::duration idle,
                                                  Clock::time_point started) {
  credit_held_time();
  Wait wait;
  return answer_in_hand(deadline, idle, started, wait);
}

asio::awaitable<Pulled> UpstreamRelay::next_event(Clock::time_point deadline,
                                                  Clock::duration idle,
                                                  Clock::time_point started) {
  credit_held_time();
  // This frame lives through every wait of the stream, and g++ keeps every
  // temporary of a coroutine in its frame: the steps that do not wait are
  // plain calls.
  std::string chunk;
  upstream::network::TransportError error;
  std::optional<errors::Failure> failure;
  for (;;) {
    Wait wait;
    if (std::optional<Pulled> answer = answer_in_hand(deadline, idle, started, wait)) {
      co_return std::move(*answer);
    }
    if (wait.yield) {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    const BodyItem item = co_await next_body_item(std::min(deadline, wait.until), chunk, error);
    if (item == BodyItem::timed_out) {
      if (wait.hold) {
        close_transport();
        continue;
      }
      if (auto late = read_failure(deadline, idle)) co_return common::unexpected(std::move(*late));
      co_return common::unexpected(stream_timeout_failure(deadline));
    }
    if (item == BodyItem::data) {
      if (!take_data(wait, deadline, idle, started)) continue;
      co_await normalize(chunk, false, deadline, failure);
      if (failure) co_return common::unexpected(std::move(*failure));
      if (normalizer_.withheld_at()) {
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    if (item == BodyItem::failed) {
      failure = recover_or_fail(body_read_failure(error));
    } else {
      co_await normalize({}, true, deadline, failure);
    }
    if (failure) co_return common::unexpected(std::move(*failure));
  }
}

std::optional<errors::Failure> UpstreamRelay::recover_or_fail(errors::Failure failure) {
  release_body();
  // Image decoding stopped at the request's deadline: the stream timed out.
  const image_output::DecodeBudget& decoding = normalizer_.decode_budget();
  if (decoding.expired()) return stream_timeout_failure(*decoding.deadline());
  auto recovered = normalizer_.recover_abnormal_end(std::move(failure));
  if (!recovered) return std::move(recovered.error());
  queue_events(std::move(*recovered));
  return std::nullopt;
}

void UpstreamRelay::close_transport() {
  release_body();
  queue_events(normalizer_.finish_metadata_drain());
  std::optional<errors::Failure> kept;
  for (;;) {
    GuardStep step = guard_next_pending();
    if (!step) {
      kept = std::move(step.error());
      pending_.clear();
      break;
    }
    if (!*step) break;
  }
  if (std::shared_ptr<AttemptObservation> observation = std::move(observation_)) {
    observation_.reset();
    for (const Event& event : ready_) {
      if (!event.is<Event::Usage>()) observation->record(event);
      observation->record_effective_terminal(event);
    }
  }
  if (kept) ready_.emplace_back(Event::Failed{std::move(*kept)});
}

std::optional<events::Usage> UpstreamRelay::usage_before_failure(
    std::optional<events::Usage> previous) const {
  if (normalizer_.usage()) return normalizer_.usage();
  return previous;
}

}  // namespace relay
