/*
 * A CollectorRig joins a real Collector to a FakeDelivery and a FakeClock, so a test drives the
 * collector and then reads what came out. Each record the fake accepts is appended to `handed` and
 * its verdict to `verdicts`, so the same index in both belongs to one call. With `hold` set,
 * admissions and leases stay counted as pending until `drain`. Time moves only when the test calls
 * `advance`.
 */
#pragma once
// Fakes for collector tests: a delivery that records what it is handed, a
// settable monotonic clock, and a configuration and begin-request builder.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "capture/collector/collector.h"
#include "capture/collector/configuration.h"
#include "capture/collector/delivery_port.h"
#include "support/capture_json.h"

namespace testing_support {

struct FakeDelivery : capture::collector::DeliveryPort {
  struct Handed {
    capture::record::Record record;
    std::optional<capture::response::WireResponse> wire;
    bool checkpoint = false;
    bool asynchronous = false;
    bool until_durable = false;
  };
  std::vector<Handed> handed;
  // Admissions and leases the "queue" still holds, released by `drain`.
  std::vector<std::shared_ptr<capture::collector::Admission>> admissions;
  std::vector<capture::collector::CheckpointLease> leases;
  std::vector<std::shared_ptr<capture::collector::Verdict>> verdicts;
  bool accept = true;
  bool hold = false;  // keep admissions and leases until `drain`
  int closed = 0;

  Ticket checkpoint(capture::record::Record record, std::optional<capture::response::WireResponse> wire,
                    capture::collector::CheckpointLease lease, bool asynchronous, bool until_durable) override {
    // A refusal returns before anything is recorded, so `handed` and `verdicts` stay the same
    // length and a refused record leaves no trace here.
    if (!accept) return Ticket{true, nullptr};
    handed.push_back({std::move(record), std::move(wire), true, asynchronous, until_durable});
    auto verdict = std::make_shared<capture::collector::Verdict>();
    // A synchronous checkpoint keeps an unanswered verdict, whatever `answer_later` says; the test
    // has to answer it through `verdicts`.
    if (asynchronous) verdict->answer(true);
    verdicts.push_back(verdict);
    // Without `hold` the lease dies with the parameter when the call ends.
    if (hold) leases.push_back(std::move(lease));
    return Ticket{false, verdict};
  }

  // Accepted at once unless `answer_later`, when the test answers through
  // `verdicts`.
  Ticket submit(capture::record::Record record, std::optional<capture::response::WireResponse> wire,
                std::shared_ptr<capture::collector::Admission> admission) override {
    if (!accept) return Ticket{true, nullptr};
    handed.push_back({std::move(record), std::move(wire), false, false, false});
    if (hold) admissions.push_back(std::move(admission));
    auto verdict = std::make_shared<capture::collector::Verdict>();
    if (!answer_later) verdict->answer(true);
    verdicts.push_back(verdict);
    return Ticket{false, verdict};
  }
  bool answer_later = false;
  int refused = 0;
  void count_refused() override { ++refused; }

  Counts counts() const override {
    Counts c;
    // Pending is nonzero only after calls made with `hold` set. Success counts what was handed
    // over, including records whose verdict is still unanswered.
    c.pending = admissions.size() + leases.size();
    c.success = handed.size();
    return c;
  }

  bool on_delivery_thread() const override { return false; }
  void close_queue() override { ++closed; }
  bool join_worker_until(capture::collector::Clock::time_point) override { return true; }

  // Destroying the held objects is what releases them; `handed` and `verdicts` stay for later
  // checks.
  void drain() {
    admissions.clear();
    leases.clear();
  }
};

struct FakeClock {
  // The time point sits behind a shared pointer so that a function handed out earlier sees later
  // advances. Copies of a FakeClock share the same time.
  std::shared_ptr<capture::collector::Clock::time_point> now =
      std::make_shared<capture::collector::Clock::time_point>(capture::collector::Clock::now());
  capture::collector::Now function() const {
    // The lambda captures the pointer and not `this`, so it stays valid after the FakeClock is
    // gone.
    auto t = now;
    return [t] { return *t; };
  }
  void advance(std::chrono::seconds s) { *now += s; }
};

inline capture::collector::Configuration capture_configuration() {
  capture::collector::Configuration c;
  // The first two delivery limits equal the pending limits below: 16 records and 64 MiB, which is
  // 67,108,864 bytes.
  c.delivery = {16, 64 * 1024 * 1024, 1024 * 1024};
  c.maximum_pending_records = 16;
  c.maximum_pending_bytes = 64 * 1024 * 1024;
  c.maximum_request_bytes = 1024 * 1024;
  c.maximum_response_bytes = 1024 * 1024;
  c.ttl_seconds = 60;
  return c;
}

// The context goes through `json`, so malformed text fails the test and leaves a null context.
// Scope and protocol are fixed, so requests differ by id and context alone.
inline capture::record::Request capture_request(const std::string& id,
                                                const char* context = R"({"schema_version":1,"request":{}})") {
  capture::record::Request r;
  r.request_id = id;
  r.scope = {"org", "ident", "app"};
  r.protocol = capture::record::Protocol::chat_completions;
  r.context = std::make_shared<const boost::json::value>(json(context));
  return r;
}

// `delivery` and `clock` are declared before `collector`, so they exist when the constructor body
// wires them in and outlive the rig's own reference to the collector.
struct CollectorRig {
  std::shared_ptr<FakeDelivery> delivery = std::make_shared<FakeDelivery>();
  FakeClock clock;
  std::shared_ptr<capture::collector::Collector> collector;

  explicit CollectorRig(capture::collector::Configuration c = capture_configuration(),
                        std::shared_ptr<capture::collector::MessageSpill> spill = nullptr,
                        std::shared_ptr<capture::response::BodyPermits> body_permits = nullptr) {
    collector = std::make_shared<capture::collector::Collector>(capture::collector::Collector::Parts{
        std::move(c), delivery, std::move(spill), std::move(body_permits), clock.function()});
  }
  capture::collector::Collector& operator*() { return *collector; }
  capture::collector::Collector* operator->() { return collector.get(); }
};

}  // namespace testing_support
