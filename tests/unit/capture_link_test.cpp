// The collector over real capture delivery: records reach a fake destination
// as the record writer's JSON, checkpoints get their verdict from delivery,
// and closing joins the worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "capture/collector/collector.h"
#include "capture/delivery/delivery.h"
#include "capture/link/ports.h"
#include "capture/link/record_adapter.h"
#include "capture/link/start.h"
#include "jsonio/reader.h"
#include "support/capture_fakes.h"

namespace {

using namespace capture;
using testing_support::capture_configuration;
using testing_support::capture_request;

// The test and the sink each hold this through a shared_ptr, so the collected texts stay readable
// after the sink is gone. The mutex covers the writes in deliver; the tests read texts without it,
// which is why they do so only after close() has answered true and the worker has been joined.
struct Destination {
  std::mutex mutex;
  std::vector<std::string> texts;
  bool accept = true;  // false: every record is rejected at preparation
};

class Text : public delivery::Prepared {
 public:
  explicit Text(std::string t) : text(std::move(t)) {}
  std::uint64_t size() const override { return text.size(); }
  std::string text;
};

class TextSink : public delivery::Sink {
 public:
  explicit TextSink(std::shared_ptr<Destination> d) : d_(std::move(d)) {}
  // Serialization runs first and must yield text within the limit; a record without text is
  // rejected before the dereference below. The accept flag turns a record that did serialize into
  // a rejection as well.
  delivery::Preparation prepare(const delivery::CaptureRecord& record, std::uint64_t limit) override {
    auto text = record.serialize_update(limit, false);
    if (!text || !d_->accept) return delivery::Preparation::reject();
    return delivery::Preparation::of(std::make_unique<Text>(std::move(*text)));
  }
  std::vector<delivery::Outcome> deliver(const std::vector<delivery::Prepared*>& batch) override {
    std::lock_guard lock(d_->mutex);
    // The cast relies on prepare above, which wraps its result in Text and nothing else. A second
    // Prepared type in this sink would break it.
    for (auto* p : batch) d_->texts.push_back(static_cast<Text*>(p)->text);
    // One outcome per batch entry, so the answer lines up with the records by position.
    return std::vector<delivery::Outcome>(batch.size(), delivery::Outcome::accepted);
  }

 private:
  std::shared_ptr<Destination> d_;
};

struct Rig {
  std::shared_ptr<Destination> destination = std::make_shared<Destination>();
  std::shared_ptr<collector::Collector> collector;

  explicit Rig(collector::Configuration c = capture_configuration()) {
    auto started = link::start_collector(c, std::make_unique<TextSink>(destination), 0, nullptr, nullptr);
    EXPECT_TRUE(started.has_value());
    collector = std::move(*started);
  }
  // Waits at most five seconds. Closing drains and joins, so a true answer also means that the
  // worker has stopped writing to the destination.
  bool close() { return collector->close_until(collector::Clock::now() + std::chrono::seconds(5)); }
};

TEST(CaptureLink, SettledRecordReachesTheDestinationAsRecordJson) {
  Rig rig;
  ASSERT_TRUE(rig.collector->begin(capture_request("r1")));
  rig.collector->select_model("r1", "m");
  rig.collector->settle("r1", true, false);
  // Has to come before the texts are read: delivery may run on the worker thread, and nothing else
  // here waits for it.
  ASSERT_TRUE(rig.close());
  ASSERT_EQ(rig.destination->texts.size(), 1u);
  auto parsed = jsonio::parse(rig.destination->texts[0]);
  ASSERT_TRUE(parsed);
  const auto& request = parsed->at("request");
  EXPECT_EQ(request.at("request_id"), "r1");
  EXPECT_EQ(request.at("model_id"), "m");
  // No response was given before settling, so the record carries a JSON null rather than leaving
  // the key out.
  EXPECT_TRUE(parsed->at("response").is_null());
  auto counts = rig.collector->counts();
  EXPECT_EQ(counts.success, 1u);
  EXPECT_EQ(counts.pending, 0u);
  // The bytes held for the record are given back once it is delivered, not merely moved out of
  // pending.
  EXPECT_EQ(counts.bytes, 0u);
  // Closed and joined: a second close still answers true.
  EXPECT_TRUE(rig.close());
}

TEST(CaptureLink, FullFormOfADeeplyNestedContextIsRefusedNotEmptied) {
  // A context at the reader's nesting limit, a few levels deeper once it
  // sits inside a record.
  auto nested = [](int arrays) {
    // Closed from the inside out: nested(3) gives a messages value of [[[]]] inside two objects,
    // five levels in all.
    return R"({"schema_version":1,"request":{"messages":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}";
  };
  // The loop tries one level more than it has accepted, so it ends on the deepest count that still
  // parses. The cap of 10,000 ends the search even if the reader never refuses.
  int arrays = 1;
  while (arrays < 10'000 && jsonio::parse(nested(arrays + 1))) ++arrays;
  const std::string deep = nested(arrays);
  record::Record r;
  r.schema_version = 1;
  r.request = capture_request("r", deep.c_str());
  // Copied before r is moved into the adapter, so the argument below does not depend on a record
  // that has been given away.
  const boost::json::value context = *r.request.context;
  link::RecordAdapter adapter(std::move(r));
  EXPECT_FALSE(adapter.full_form(context));
  // The same adapter succeeds with an empty context, which ties the refusal above to the nesting
  // and not to the record.
  auto shallow = adapter.full_form(boost::json::object{});
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->at("request").at("request_id"), "r");
}

TEST(CaptureLink, RejectedRecordCountsAFailure) {
  Rig rig;
  // prepare reads the flag without taking the mutex, so it is set before any record exists.
  rig.destination->accept = false;
  ASSERT_TRUE(rig.collector->begin(capture_request("r1")));
  rig.collector->settle("r1", true, false);
  ASSERT_TRUE(rig.close());
  // The request settled with true exactly as in the first test; the rejection by the destination
  // alone turns it into a failure.
  EXPECT_EQ(rig.collector->counts().failure, 1u);
}

TEST(CaptureLink, CheckpointVerdictComesFromDelivery) {
  Rig rig;
  ASSERT_TRUE(rig.collector->begin(capture_request("r1")));
  auto offer = rig.collector->offer_checkpoint("r1");
  ASSERT_EQ(offer.outcome, collector::Collector::CheckpointOffer::Outcome::offered);
  // The offered record and its lease are moved on together, so the offer must not be used for
  // either afterwards.
  auto checkpoint = rig.collector->deliver_checkpoint(std::move(*offer.record), std::move(offer.lease));
  ASSERT_FALSE(checkpoint.refused);
  ASSERT_TRUE(checkpoint.verdict);
  // The deadline turns a verdict that never comes into a failed assertion instead of a hanging
  // test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!checkpoint.verdict->poll() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto answer = checkpoint.verdict->poll();
  ASSERT_TRUE(answer);
  // Two optionals are nested here: the outer one says whether there is an answer yet, the inner
  // one holds the delivery result.
  EXPECT_EQ(*answer, std::optional<bool>(true));
  // Without this the entry would stay pending and closing would have to wait for it to expire.
  rig.collector->settle("r1", false, false);
  EXPECT_TRUE(rig.close());
}

TEST(CaptureLink, AbandonedEntriesExpireWhileClosingAndInTheWorkersUpkeep) {
  auto c = capture_configuration();
  // One second, well inside the ten-second deadlines below, so expiry and not the deadline decides
  // both halves.
  c.ttl_seconds = 1;
  // Nobody finishes "abandoned": closing waits out its time to live and
  // then succeeds instead of failing at the deadline.
  Rig closing(c);
  ASSERT_TRUE(closing.collector->begin(capture_request("abandoned")));
  EXPECT_TRUE(closing.collector->close_until(collector::Clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(closing.collector->skipped(), 1u);
  EXPECT_EQ(closing.collector->admitted(), 0u);

  // With nothing else touching the collector, the worker's upkeep expires it
  // (counted as skipped, then released a moment later, once the upkeep no
  // longer holds the pending set).
  Rig idle(c);
  ASSERT_TRUE(idle.collector->begin(capture_request("abandoned")));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((idle.collector->skipped() == 0 || idle.collector->admitted() != 0) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(idle.collector->skipped(), 1u);
  EXPECT_EQ(idle.collector->admitted(), 0u);
  EXPECT_TRUE(idle.close());
}

TEST(CaptureLink, JoinGivesUpAtTheDeadlineWhileTheWorkerIsBusy) {
  // A worker blocked in its destination cannot end before the deadline.
  struct Blocking : delivery::Sink {
    // The sink is moved into the delivery, so both flags are shared with the test, which can no
    // longer reach the sink itself.
    std::shared_ptr<std::atomic<bool>> release;
    std::shared_ptr<std::atomic<bool>> entered;
    Blocking(std::shared_ptr<std::atomic<bool>> r, std::shared_ptr<std::atomic<bool>> e)
        : release(std::move(r)), entered(std::move(e)) {}
    delivery::Preparation prepare(const delivery::CaptureRecord&, std::uint64_t) override {
      // Raised before the wait loop, so once the test sees it the worker is certain to be inside
      // prepare.
      entered->store(true);
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return delivery::Preparation::of(std::make_unique<Text>("x"));
    }
    std::vector<delivery::Outcome> deliver(const std::vector<delivery::Prepared*>& b) override {
      return std::vector<delivery::Outcome>(b.size(), delivery::Outcome::accepted);
    }
  };
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto c = capture_configuration();
  c.asynchronous_delivery = true;
  auto started = delivery::Delivery::start(c.delivery, 0, std::make_unique<Blocking>(release, entered),
                                           std::chrono::seconds(c.ttl_seconds));
  ASSERT_TRUE(started);
  // The test keeps its own reference next to the collector's, because it closes the queue and
  // joins the worker directly.
  auto port = std::make_shared<link::DeliveryAdapter>(std::move(*started));
  collector::Collector::Parts parts;
  parts.configuration = c;
  parts.delivery = port;
  collector::Collector collector(std::move(parts));
  ASSERT_TRUE(collector.begin(capture_request("r1")));
  // Runs on its own thread so that the test can go on even if settle does not return before the
  // release.
  std::thread settle([&] { collector.settle("r1", true, false); });
  while (!entered->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  port->close_queue();
  // The worker is still spinning in prepare, so 20 milliseconds must run out and the join must
  // report false rather than block.
  EXPECT_FALSE(port->join_worker_until(collector::Clock::now() + std::chrono::milliseconds(20)));
  // Has to precede the second join, which could otherwise not succeed either.
  release->store(true);
  EXPECT_TRUE(port->join_worker_until(collector::Clock::now() + std::chrono::seconds(5)));
  // The lambda refers to the local collector, so the thread must end before the collector is
  // destroyed.
  settle.join();
}

}  // namespace
