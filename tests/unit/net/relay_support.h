#pragma once
// Relays over the scripted fake provider: opening one, draining it, and an
// attempt observation that records what the relay told it.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "events/simplified.h"
#include "jsonio/compact_json.h"
#include "net/fake_provider.h"
#include "net/run_time.h"
#include "relay/observation.h"
#include "relay/upstream_relay.h"
#include "upstream/open.h"

namespace testing_support {

using Clock = std::chrono::steady_clock;

inline std::string show(const events::Event& e) {
  return jsonio::compact_json(events::simplified_event(e));
}

inline upstream::network::UpstreamClient make_client(RunTime& rt) {
  auto c = upstream::network::UpstreamClient::build(rt.executor(), {});
  return std::move(*c);
}

// One SSE event per data text, as a chunk of a scripted reply.
inline ReplyStep sse_step(std::string data, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return {delay, "data: " + data + "\n\n"};
}

// A chunked reply whose connection stays open after the given chunks: the
// body neither ends nor fails until the client lets go.
inline ScriptedReply open_ended(std::vector<ReplyStep> chunks) {
  ScriptedReply r = ScriptedReply::chunked(200, std::move(chunks));
  r.steps.pop_back();
  return r;
}

// A chunked reply that is cut off after the given chunks.
inline ScriptedReply cut_after(std::vector<ReplyStep> chunks) {
  ScriptedReply r = open_ended(std::move(chunks));
  r.close_after = true;
  return r;
}

// Opens the provider's next scripted reply and wraps it in a relay.
inline std::unique_ptr<relay::UpstreamRelay> open_relay(
    RunTime& rt, const upstream::network::UpstreamClient& client, const FakeProvider& provider,
    dialects::Dialect dialect, Clock::duration first_token = std::chrono::seconds(30)) {
  return rt.run([&]() -> boost::asio::awaitable<std::unique_ptr<relay::UpstreamRelay>> {
    static const boost::json::value kPayload = boost::json::object{{"model", "m"}};
    auto opened = co_await upstream::open_stream(std::chrono::seconds(5), client, provider.url(), {},
                                                 "idem", kPayload, std::nullopt, dialect);
    if (!opened) co_return nullptr;
    co_return std::make_unique<relay::UpstreamRelay>(std::move(*opened), dialect, dialects::CallIds::without_request(),
                                                     Clock::now() + first_token);
  }());
}

struct Drained {
  std::vector<std::string> events;  // simplified, compact
  std::optional<errors::Failure> failure;
  bool ended = false;
  Clock::duration took{};
};

struct PullTimes {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  Clock::duration idle = std::chrono::seconds(10);
  Clock::time_point started = Clock::now();
};

// Pulls until the end, a failure or `limit` events; `between` runs after
// each event (a consumer that holds events, a commit).
template <class Between>
Drained drain(RunTime& rt, relay::UpstreamRelay& r, PullTimes times, Between between,
              std::size_t limit = 1000) {
  return rt.run([&]() -> boost::asio::awaitable<Drained> {
    Drained out;
    const auto began = Clock::now();
    while (out.events.size() < limit) {
      relay::Pulled pulled = co_await r.next_event(times.deadline, times.idle, times.started);
      if (!pulled) {
        out.failure = pulled.error();
        break;
      }
      if (!*pulled) {
        out.ended = true;
        break;
      }
      out.events.push_back(show(**pulled));
      co_await between(r);
    }
    out.took = Clock::now() - began;
    co_return out;
  }());
}

inline boost::asio::awaitable<void> nothing(relay::UpstreamRelay&) { co_return; }

inline Drained drain(RunTime& rt, relay::UpstreamRelay& r, PullTimes times = {}) {
  return drain(rt, r, times, nothing);
}

// Records every call of the relay, as simplified events.
class RecordingObservation : public relay::AttemptObservation {
 public:
  void record(const events::Event& event) override {
    std::lock_guard lock(mu_);
    recorded_.push_back(show(event));
  }
  void record_effective_terminal(const events::Event& event) override {
    if (!event.is_terminal()) return;
    std::lock_guard lock(mu_);
    terminals_.push_back(show(event));
  }
  void set_service_tier(const service_tier::ServiceTierObservation&) override {
    std::lock_guard lock(mu_);
    ++tier_copies_;
  }
  void replace_usage_unless_terminal(const events::Usage& usage) override {
    std::lock_guard lock(mu_);
    replaced_usage_ = usage;
  }
  void set_first_token_at(std::chrono::system_clock::time_point at) override {
    std::lock_guard lock(mu_);
    first_tokens_.push_back(at);
  }

  std::vector<std::string> recorded() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  std::vector<std::string> terminals() const {
    std::lock_guard lock(mu_);
    return terminals_;
  }
  std::optional<events::Usage> replaced_usage() const {
    std::lock_guard lock(mu_);
    return replaced_usage_;
  }
  int tier_copies() const {
    std::lock_guard lock(mu_);
    return tier_copies_;
  }
  std::size_t first_token_calls() const {
    std::lock_guard lock(mu_);
    return first_tokens_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> recorded_;
  std::vector<std::string> terminals_;
  std::optional<events::Usage> replaced_usage_;
  int tier_copies_ = 0;
  std::vector<std::chrono::system_clock::time_point> first_tokens_;
};

}  // namespace testing_support
