/*
 * Drives a bounded delivery queue end to end, with a scripted destination in place of a real one.
 * Records go in through submit or checkpoint, a worker prepares them and offers them to the sink,
 * and the outcome comes back through one-shot replies, counts and diagnostic lines. The test and
 * the sink share one mutex-guarded state object, so a test can hold the worker at a gate, refuse
 * calls or lift an outage while the queue is running. Most tests close the queue and wait for the
 * worker to end before their last checks. Timing checks use lower bounds or polling, as the worker
 * runs on its own thread.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "capture/delivery/delivery.h"
#include "capture/delivery/worker.h"
#include "diag/diag.h"
#include "support/fake_capture_record.h"

namespace {

using namespace capture::delivery;
using namespace std::chrono_literals;
using testing_support::submit_wait;
using testing_support::kLongWindow;
using testing_support::FakeRecord;
using testing_support::FakeWire;

// What prepare makes of a record. It carries the id over to deliver, which sees only Prepared
// pointers, and reports a size that the test picks freely for the byte bound of a batch.
struct Item : Prepared {
  explicit Item(std::string id, std::uint64_t bytes) : id(std::move(id)), bytes(bytes) {}
  std::uint64_t size() const override { return bytes; }
  std::string id;
  std::uint64_t bytes;
};

// A destination whose answers the test steers; it records every call.
struct Fake {
  // Guards the fields below, which the worker changes through the sink while the test reads or
  // steers them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> calls;
  // Ids in the order prepare was called, one entry per call, so a record prepared three times is
  // here three times.
  std::vector<std::string> prepared;
  int refuse_next = 0;       // deliveries to answer false
  bool refuse_all = false;
  bool gate_open = true;     // prepare waits while closed
  bool calls_open = true;    // deliver waits while closed: a call that does not return
  int maintained = 0;
  PrepareStatus prepare_as = PrepareStatus::prepared;
  std::uint64_t item_size = 0;

  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  void open_calls() {
    std::lock_guard lock(mutex);
    calls_open = true;
    changed.notify_all();
  }
  // Adds up records and not calls, so the result is the same however the records were grouped:
  // batches of 2 and 1 give 3.
  std::size_t accepted_count() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& c : calls) n += c.size();
    return n;
  }
};

// Keeps no state of its own beyond the bounds. The sink is moved into the delivery, so the shared
// Fake is how a test still reaches it, and its use count tells when the worker has let the sink
// go.
class FakeSink : public Sink {
 public:
  FakeSink(std::shared_ptr<Fake> fake, BatchBounds bounds = {}) : fake_(std::move(fake)), bounds_(bounds) {}

  // Logs the id before it decides, so failed attempts count too. The checks run in order: size,
  // logprobs, the id's prefix, then prepare_as, which therefore only matters for a record that
  // passed the others.
  Preparation prepare(const CaptureRecord& record, std::uint64_t limit) override {
    std::unique_lock lock(fake_->mutex);
    // Waiting gives up the mutex, so the test can still read the state and open the gate while the
    // worker stands here.
    fake_->changed.wait(lock, [&] { return fake_->gate_open; });
    // The unchecked cast holds because the tests queue only what record() builds.
    const auto& r = static_cast<const FakeRecord&>(record);
    fake_->prepared.push_back(r.id);
    if (r.heap > limit) return Preparation::retry();
    // A record with logprobs fits only once they are withheld.
    if (r.provider_logprobs_json()) return Preparation::retry();
    if (r.id.starts_with("reject")) return Preparation::reject();
    if (r.id.starts_with("stuck")) return Preparation::retry();
    if (fake_->prepare_as != PrepareStatus::prepared) return {fake_->prepare_as, nullptr};
    return Preparation::of(std::make_unique<Item>(r.id, fake_->item_size));
  }

  // Answers with one outcome per record, in batch order. The id decides first: "refused" is final
  // whatever the switches say, "never" is retry even when the destination is up, and other ids
  // follow the switches.
  std::vector<Outcome> deliver(const std::vector<Prepared*>& batch) override {
    std::unique_lock lock(fake_->mutex);
    fake_->changed.wait(lock, [&] { return fake_->calls_open; });
    std::vector<std::string> ids;
    for (Prepared* p : batch) ids.push_back(static_cast<Item*>(p)->id);
    // Read before the countdown below, so refuse_next = 1 turns away exactly one call: the first
    // sees 1 and fails, the next sees 0 and passes.
    bool ok = !fake_->refuse_all && fake_->refuse_next == 0;
    if (fake_->refuse_next > 0) --fake_->refuse_next;
    std::vector<Outcome> outcomes;
    for (const std::string& id : ids) {
      if (id.starts_with("refused")) outcomes.push_back(Outcome::refused);
      else outcomes.push_back(ok && !id.starts_with("never") ? Outcome::accepted : Outcome::retry);
    }
    // The first outcome stands for the call: if it was accepted, the ids of the whole batch are
    // logged, and a refused call leaves no entry. The batch must hold at least one record.
    if (ok && outcomes[0] == Outcome::accepted) fake_->calls.push_back(ids);
    fake_->changed.notify_all();
    return outcomes;
  }

  bool maintain() override {
    std::lock_guard lock(fake_->mutex);
    ++fake_->maintained;
    return true;
  }

  BatchBounds batch_bounds() const override { return bounds_; }

 private:
  std::shared_ptr<Fake> fake_;
  BatchBounds bounds_;
};

// The default of 100 bytes is what byte counts in the tests build on: three waiting records make
// 300.
std::unique_ptr<FakeRecord> record(std::string id, std::uint64_t heap = 100) {
  auto r = std::make_unique<FakeRecord>();
  r->id = std::move(id);
  r->heap = heap;
  return r;
}

Limits limits(std::uint64_t records, std::uint64_t bytes, std::uint64_t record_bytes) {
  return Limits{records, bytes, record_bytes};
}

// With no reserve the whole byte limit is left to the queue, and default bounds hand over one
// record per call. Tests about the retry window pass their own length in seconds. The caller keeps
// its own pointer to the fake for steering.
std::unique_ptr<Delivery> start(std::shared_ptr<Fake> fake, Limits l, std::uint64_t reserve = 0,
                                BatchBounds bounds = {}, std::chrono::seconds window = kLongWindow) {
  auto d = Delivery::start(l, reserve, std::make_unique<FakeSink>(fake, bounds), window);
  EXPECT_TRUE(d.has_value());
  return std::move(d).value();
}

// Polls every 2 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Closing comes first, since the worker ends only once it has drained, and joining answers false
// until then, hence the polling. A failed ASSERT here leaves this helper but not the calling test.
void close_and_join(Delivery& d) {
  d.close();
  ASSERT_TRUE(eventually([&] { return d.join_if_finished(); }));
}

// The object form needs its three keys, each once, with no others and with whole, non-negative
// numbers. The array form needs exactly three values.
TEST(DeliveryLimits, ReaderIsStrict) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"maximum_records":1,"maximum_bytes":2,"maximum_record_bytes":3})", true},
      {"[1,2,3]", true},
      {R"({"maximum_records":1,"maximum_bytes":2})", false},
      {R"({"maximum_records":1,"maximum_bytes":2,"maximum_record_bytes":3,"x":1})", false},
      {R"({"maximum_records":1,"maximum_records":1,"maximum_bytes":2,"maximum_record_bytes":3})", false},
      {R"({"maximum_records":1.5,"maximum_bytes":2,"maximum_record_bytes":3})", false},
      {R"({"maximum_records":-1,"maximum_bytes":2,"maximum_record_bytes":3})", false},
      {"[1,2]", false},
      {"[1,2,3,4]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_limits(c.text).has_value(), c.ok) << c.text;
  // The array is read by position: 7 is the record count and 9 the size limit of one record.
  auto l = parse_limits("[7,8,9]");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->maximum_records, 7u);
  EXPECT_EQ(l->maximum_record_bytes, 9u);
}

// Cases sit on both sides of each edge: 1 to 4096 records, 1 to 16'777'216 bytes a record, at most
// 268'435'456 bytes in all, and a total no smaller than one record, which 9 against 10 breaks.
TEST(DeliveryLimits, BoundsAndDestinationFit) {
  struct Case {
    Limits l;
    bool valid;
  } cases[] = {
      {limits(0, 100, 10), false},
      {limits(4097, 100, 10), false},
      {limits(4096, 100, 10), true},
      {limits(1, 100, 0), false},
      {limits(1, 268'435'456, 16'777'217), false},
      {limits(1, 268'435'456, 16'777'216), true},
      {limits(1, 268'435'457, 10), false},
      {limits(1, 9, 10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounds_valid(c.l), c.valid) << c.l.maximum_records << " " << c.l.maximum_bytes;
  }
  // The reserve must leave room for one record of full size. Of 6'256 bytes, 5'256 go to the
  // destination's preparation and exactly 1'000 remain; with one byte less there is no budget at
  // all. The next two pairs test the same edge for other reserves.
  EXPECT_EQ(queue_budget(limits(1, 6'256, 1000), python_sink_reserve(1000)), 1000u);
  EXPECT_FALSE(queue_budget(limits(1, 6'255, 1000), python_sink_reserve(1000)));
  EXPECT_EQ(queue_budget(limits(1, 10'508'144, 1000), batch_sink_reserve(1000)), 1000u);
  EXPECT_FALSE(queue_budget(limits(1, 10'508'143, 1000), batch_sink_reserve(1000)));
  EXPECT_EQ(queue_budget(limits(1, 4'448, 1000), local_store_reserve(1000)), 1000u);
  EXPECT_FALSE(queue_budget(limits(1, 4'447, 1000), local_store_reserve(1000)));

  auto fake = std::make_shared<Fake>();
  auto bad = Delivery::start(limits(0, 100, 10), 0, std::make_unique<FakeSink>(fake), kLongWindow);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid capture delivery bounds: `delivery.maximum_records` must be from 1 to 4096");
  // These limits are valid in themselves, so the start gets past the bounds check and fails on the
  // reserve, with a different message.
  auto misfit = Delivery::start(limits(1, 6'255, 1000), python_sink_reserve(1000),
                                std::make_unique<FakeSink>(fake), kLongWindow);
  ASSERT_FALSE(misfit.has_value());
  EXPECT_EQ(misfit.error(), "capture byte budget must fit destination preparation and one record");
}

TEST(Delivery, RecordOverBudgetIsRefusedBothWays) {
  auto fake = std::make_shared<Fake>();
  auto d = start(fake, limits(4, 1000, 500));
  EXPECT_FALSE(d->checkpoint(record("a", 1001), nullptr, nullptr, true, Keep::window));
  // The wire response counts in the charge.
  EXPECT_FALSE(submit_wait(*d, record("b", 600), std::make_unique<FakeWire>(401), nullptr));
  Counts c = d->counts();
  EXPECT_EQ(c.overload, 2u);
  EXPECT_EQ(c.pending, 0u);
  close_and_join(*d);
  // A refusal happens at the door: the worker never saw either record. The list is read without
  // the lock because the worker has ended.
  EXPECT_TRUE(fake->prepared.empty());
}

TEST(Delivery, RefusedOnceThenAcceptedAfterRetryDelay) {
  auto fake = std::make_shared<Fake>();
  fake->refuse_next = 1;
  auto d = start(fake, limits(4, 10'000, 1000));
  auto begin = std::chrono::steady_clock::now();
  auto wire = std::make_unique<FakeWire>(10);
  EXPECT_TRUE(submit_wait(*d, record("a"), std::move(wire), nullptr));
  // A floor on the retry delay. Without a pause between the refused call and the second one, the
  // submitter would hear back sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 25ms);
  Counts c = d->counts();
  EXPECT_EQ(c.failure, 1u);
  EXPECT_EQ(c.success, 1u);
  // Released just after the submitter hears back.
  EXPECT_TRUE(eventually([&] { return d->counts().pending == 0 && d->counts().bytes == 0; }));
  // Prepared once, offered twice.
  EXPECT_EQ(fake->prepared.size(), 1u);
  close_and_join(*d);
}

TEST(Delivery, HeldRecordBlocksSubmittersAndCheckpoints) {
  auto fake = std::make_shared<Fake>();
  fake->refuse_all = true;
  auto d = start(fake, limits(1, 10'000, 1000));
  auto first = std::async(std::launch::async, [&] { return submit_wait(*d, record("a"), nullptr, nullptr); });
  ASSERT_TRUE(eventually([&] { return d->counts().failure >= 1; }));
  auto second = std::async(std::launch::async, [&] { return submit_wait(*d, record("b"), nullptr, nullptr); });
  // Although the limit is one record and that place is taken, the checkpoint gets a reply and
  // waits its turn. Waiting records count as pending, so the count below reaches 3 with a maximum
  // of 1.
  auto reply = d->checkpoint(record("c"), nullptr, nullptr, false, Keep::window);
  ASSERT_TRUE(reply);
  // Gives the second submitter's thread time to get in line, and the worker time for more tries at
  // the first record.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(reply->settled());
  {
    std::lock_guard lock(fake->mutex);
    // Retries reuse the prepared item, and records behind the held one are not prepared ahead of
    // their turn.
    EXPECT_EQ(fake->prepared, std::vector<std::string>{"a"});
  }
  Counts c = d->counts();
  EXPECT_EQ(c.pending, 3u);  // the held record, the waiting submit and checkpoint
  EXPECT_EQ(c.bytes, 300u);

  {
    std::lock_guard lock(fake->mutex);
    fake->refuse_all = false;
  }
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(reply->wait(), std::optional<bool>(true));
  close_and_join(*d);
  // Refused calls are not logged, so these are the three accepted ones, each with a single record.
  EXPECT_EQ(fake->calls.size(), 3u);
}

// The fourth argument of checkpoint picks the moment of the answer: true settles it as soon as the
// record is queued, false only once the destination has it. The closed gate keeps the two moments
// apart.
TEST(Delivery, CheckpointAnswerTiming) {
  auto fake = std::make_shared<Fake>();
  fake->gate_open = false;
  auto d = start(fake, limits(4, 10'000, 1000));
  auto early = d->checkpoint(record("early"), nullptr, nullptr, true, Keep::window);
  auto late = d->checkpoint(record("late"), nullptr, nullptr, false, Keep::window);
  ASSERT_TRUE(early && late);
  std::optional<bool> v;
  EXPECT_TRUE(early->settled(&v));
  EXPECT_EQ(v, std::optional<bool>(true));
  EXPECT_FALSE(late->settled());
  Counts c = d->counts();
  EXPECT_EQ(c.pending, 2u);
  EXPECT_GE(c.bytes, 100u);

  std::optional<bool> seen;
  std::promise<void> called;
  // The answer is stored before the promise is fulfilled, so once the future is ready the test can
  // read it without a lock.
  late->on_settled([&](std::optional<bool> answer) {
    seen = answer;
    called.set_value();
  });
  fake->open_gate();
  ASSERT_EQ(called.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_EQ(seen, std::optional<bool>(true));
  close_and_join(*d);
}

TEST(Delivery, CloseDeliversEverythingQueuedThenRefuses) {
  auto fake = std::make_shared<Fake>();
  fake->gate_open = false;
  auto d = start(fake, limits(8, 10'000, 1000));
  std::vector<std::future<bool>> submits;
  for (int i = 0; i < 3; ++i) {
    submits.push_back(std::async(std::launch::async, [&, i] {
      return submit_wait(*d, record("s" + std::to_string(i)), nullptr, nullptr);
    }));
  }
  std::vector<OneShot::Receiver> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(*d->checkpoint(record("c" + std::to_string(i)), nullptr, nullptr, false, Keep::window));
  }
  // All six must be queued before the close. A submitter thread that arrived later would be
  // refused and the test would fail.
  ASSERT_TRUE(eventually([&] { return d->counts().pending == 6; }));
  d->close();
  EXPECT_FALSE(d->checkpoint(record("after"), nullptr, nullptr, true, Keep::window));
  EXPECT_FALSE(submit_wait(*d, record("after"), nullptr, nullptr));
  // Closed, but with six records behind the gate the worker still has work, so there is nothing to
  // join yet.
  EXPECT_FALSE(d->join_if_finished());
  fake->open_gate();
  for (auto& s : submits) EXPECT_TRUE(s.get());
  for (auto& r : replies) EXPECT_EQ(r.wait(), std::optional<bool>(true));
  ASSERT_TRUE(eventually([&] { return d->join_if_finished(); }));
  EXPECT_EQ(fake->accepted_count(), 6u);
  EXPECT_EQ(d->counts().overload, 1u);  // only the refused submit counts
}

TEST(Delivery, LogprobsAreWithheldWhenTheRecordDoesNotFitWithThem) {
  auto fake = std::make_shared<Fake>();
  auto d = start(fake, limits(4, 10'000, 1000));
  auto r = record("lp");
  r->logprobs = boost::json::object{{"content", boost::json::array{}}};
  EXPECT_TRUE(submit_wait(*d, std::move(r), nullptr, nullptr));
  // Prepared with logprobs twice, then without them.
  EXPECT_EQ(fake->prepared.size(), 3u);
  // The prepare calls that answered retry before the logprobs were withheld do not count as failed
  // tries.
  EXPECT_EQ(d->counts().failure, 0u);
  close_and_join(*d);
}

// Shared by the tests that capture diagnostics, because keep_line is a free function with no
// object to write to. The lock is needed as lines can arrive from the delivery's threads.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void keep_line(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

// Installs the capturing sink when built and puts the former one back at the end. Declare it
// before the delivery, so that it is destroyed after it. The clear drops lines left by an earlier
// test.
struct DiagLines {
  diag::Sink previous = diag::set_sink_for_tests(keep_line);
  DiagLines() {
    std::lock_guard lock(g_lines_mutex);
    g_lines.clear();
  }
  ~DiagLines() { diag::set_sink_for_tests(previous); }
  // Empties the store as it reads, so a second call returns only the lines written since the
  // first.
  std::vector<std::string> take() {
    std::lock_guard lock(g_lines_mutex);
    return std::exchange(g_lines, {});
  }
};

bool has(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

TEST(Delivery, OutageShorterThanTheRetryWindowLosesNothing) {
  DiagLines lines;
  auto fake = std::make_shared<Fake>();
  fake->refuse_all = true;
  auto d = start(fake, limits(4, 10'000, 1000), 0, {}, std::chrono::seconds(60));
  auto first = std::async(std::launch::async, [&] { return submit_wait(*d, record("a"), nullptr, nullptr); });
  // A failed try shows that "a" is at the head before "b" is sent, which fixes the order checked
  // at the end.
  ASSERT_TRUE(eventually([&] { return d->counts().failure >= 1; }));
  auto second = std::async(std::launch::async, [&] { return submit_wait(*d, record("b"), nullptr, nullptr); });
  // Longer than a fixed count of tries on the retry delays would last.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  {
    std::lock_guard lock(fake->mutex);
    fake->refuse_all = false;
  }
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(d->counts().success, 2u);
  // Kept its place: the first record still went first.
  EXPECT_EQ(fake->calls, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  close_and_join(*d);
  // An outage that ends inside the window leaves no diagnostic line, as nothing was lost.
  EXPECT_TRUE(lines.take().empty());
}

TEST(Delivery, PassingFailuresEndWithTheRetryWindowAndLeaveALine) {
  DiagLines lines;
  auto fake = std::make_shared<Fake>();
  auto d = start(fake, limits(4, 10'000, 1000), 0, {}, std::chrono::seconds(1));
  const auto begin = std::chrono::steady_clock::now();
  // One record the destination never takes and one waiting behind it.
  auto never = d->submit(record("never"), nullptr, nullptr);
  auto stuck = d->checkpoint(record("stuck"), nullptr, nullptr, false, Keep::window);
  ASSERT_TRUE(never && stuck);
  // An empty answer means the window ended without a verdict.
  EXPECT_EQ(never->wait(), std::nullopt);
  EXPECT_EQ(stuck->wait(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
  // Nothing holds the next record back.
  EXPECT_TRUE(submit_wait(*d, record("ok"), nullptr, nullptr));
  EXPECT_EQ(d->counts().success, 1u);
  close_and_join(*d);
  std::vector<std::string> got = lines.take();
  ASSERT_EQ(got.size(), 2u);
  // The first was offered and refused; the second waited behind it.
  EXPECT_TRUE(has(got[0], R"("event":"capture_record_dropped","stage":"deliver","reason":"retry_window_passed")"));
  EXPECT_TRUE(has(got[1], R"("stage":"queue","reason":"retry_window_passed","tries":0)"));
  EXPECT_EQ(d->counts().dropped, 2u);
}

// The worker is caught inside deliver and cannot end any window itself, so the answers must be
// settled from elsewhere while the call is still out.
TEST(Delivery, AStuckDestinationCallHoldsNoAnswerPastItsWindow) {
  DiagLines lines;
  auto fake = std::make_shared<Fake>();
  fake->calls_open = false;
  auto d = start(fake, limits(4, 10'000, 1000), 0, {}, std::chrono::seconds(1));
  const auto begin = std::chrono::steady_clock::now();
  auto in_call = d->submit(record("a"), nullptr, nullptr);
  auto behind = d->checkpoint(record("b"), nullptr, nullptr, false, Keep::window);
  ASSERT_TRUE(in_call && behind);
  // Each answer ends at its own window although the call never returns.
  for (OneShot::Receiver* r : {&*in_call, &*behind}) {
    bool settled = false;
    // Both a settled empty answer and a wait that ran out can give nullopt. The flag tells them
    // apart.
    EXPECT_EQ(r->wait_until(begin + 20s, &settled), std::nullopt);
    EXPECT_TRUE(settled);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
  // The one waiting behind is lost; the one in the call is in doubt until
  // the call ends. The worker books the loss just after it wakes the answer.
  Counts c = d->counts();
  for (const auto until = std::chrono::steady_clock::now() + 2s;
       (c.dropped != 1u || c.pending != 1u) && std::chrono::steady_clock::now() < until; c = d->counts()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.failure, 1u);  // lost without a try: no failed try counts it
  EXPECT_EQ(c.in_doubt, 1u);
  EXPECT_EQ(c.pending, 1u);  // the record in the call keeps its place in the queue
  // True while the call is out and both waiters have their answers; false again once the call has
  // returned.
  EXPECT_TRUE(d->stuck_owing_nothing());
  // Each has its line at its window: lost, or in doubt while the call is out.
  std::vector<std::string> got = lines.take();
  // The two lines may come in either order. Sorted, the dropped line precedes the in_doubt one,
  // since "d" comes before "i".
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(has(got[0], R"("stage":"queue","reason":"retry_window_passed","tries":0)"));
  EXPECT_TRUE(has(got[1], R"({"event":"capture_record_in_doubt","stage":"deliver","tries":0})"));

  // The call returns at last: the destination took it, late; its waiter's
  // answer stays given.
  fake->open_calls();
  ASSERT_TRUE(eventually([&] { return d->counts().success == 1 && d->counts().pending == 0; }));
  c = d->counts();
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.success, 1u);
  EXPECT_EQ(c.failure, 1u);
  EXPECT_EQ(c.in_doubt, 0u);
  EXPECT_FALSE(d->stuck_owing_nothing());
  EXPECT_EQ(in_call->wait(), std::nullopt);
  close_and_join(*d);
  got = lines.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(has(got[0], R"({"event":"capture_record_late","stage":"deliver","tries":0,"overdue_ms":)"));
  // Only "a" reached the destination: "b" was dropped while waiting and was not offered once the
  // call returned.
  EXPECT_EQ(fake->calls, (std::vector<std::vector<std::string>>{{"a"}}));
}

TEST(Delivery, ARecordInDoubtThatTheDestinationRefusesIsLostWhenTheCallEnds) {
  DiagLines lines;
  auto fake = std::make_shared<Fake>();
  fake->calls_open = false;
  auto d = start(fake, limits(4, 10'000, 1000), 0, {}, std::chrono::seconds(1));
  auto in_call = d->submit(record("never"), nullptr, nullptr);
  ASSERT_TRUE(in_call);
  EXPECT_EQ(in_call->wait(), std::nullopt);
  EXPECT_EQ(d->counts().in_doubt, 1u);
  std::vector<std::string> cut = lines.take();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(has(cut[0], R"({"event":"capture_record_in_doubt","stage":"deliver","tries":0})"));
  // Not taken, and its window is over: not offered again.
  fake->open_calls();
  ASSERT_TRUE(eventually([&] { return d->counts().dropped == 1 && d->counts().pending == 0; }));
  EXPECT_EQ(d->counts().in_doubt, 0u);
  EXPECT_EQ(d->counts().failure, 1u);  // its one try, and no more for its loss
  close_and_join(*d);
  std::vector<std::string> got = lines.take();
  ASSERT_EQ(got.size(), 1u);
  // The call counts as a try only when it ends, so the in-doubt line said 0 and this one says 1.
  EXPECT_TRUE(has(got[0], R"("stage":"deliver","reason":"retry_window_passed","tries":1)"));
}

TEST(Delivery, ARecordRetriedAfterTheDeliveryIsGoneIsStillDroppedAtItsWindow) {
  DiagLines lines;
  auto fake = std::make_shared<Fake>();
  auto d = start(fake, limits(4, 10'000, 1000), 0, {}, std::chrono::seconds(2));
  const auto begin = std::chrono::steady_clock::now();
  auto never = d->submit(record("never"), nullptr, nullptr);
  ASSERT_TRUE(never);
  // The record must already be in its retries when the delivery goes away, or the test would cover
  // a plain drain instead.
  ASSERT_TRUE(eventually([&] { return d->counts().failure >= 1; }));
  // Its clock ends with it; the worker is left retrying alone.
  d.reset();
  bool settled = false;
  EXPECT_EQ(never->wait_until(begin + 20s, &settled), std::nullopt);
  EXPECT_TRUE(settled);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s);
  // The worker ends: it lets go of the destination.
  EXPECT_TRUE(eventually([&] { return fake.use_count() == 1; }, 10s));
  std::vector<std::string> got = lines.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(has(got[0], R"("stage":"deliver","reason":"retry_window_passed")"));
}

// A final verdict ends a record on its first try, without using up the window. The reason in the
// line tells a refusal by deliver from a rejection by prepare.
TEST(Delivery, RefusedAndUnpreparableRecordsAreDroppedAtOnceWithALine) {
  DiagLines lines;
  auto fake = std::make_shared<Fake>();
  auto d = start(fake, limits(4, 10'000, 1000));
  struct Case {
    const char* id;
    const char* line;
  };
  for (const Case& c : {Case{"refused-1", R"("stage":"deliver","reason":"refused","tries":1)"},
                        Case{"reject-1", R"("stage":"prepare","reason":"unpreparable","tries":1)"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(submit_wait(*d, record(c.id), nullptr, nullptr));
    std::vector<std::string> got = lines.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(has(got[0], R"("event":"capture_record_dropped")"));
    EXPECT_TRUE(has(got[0], c.line));
  }
  // Nothing held them back: the next record goes straight through.
  EXPECT_TRUE(submit_wait(*d, record("ok"), nullptr, nullptr));
  Counts c = d->counts();
  EXPECT_EQ(c.failure, 2u);
  EXPECT_EQ(c.success, 1u);
  close_and_join(*d);
}

TEST(Delivery, PromptCheckpointOfABatchedDestinationIsKeptUntilDurable) {
  DiagLines lines;
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched);
    auto fake = std::make_shared<Fake>();
    fake->refuse_all = true;
    // The bounds are 64 records, 2'097'152 bytes and a wait of 10 ms for a batch to fill.
    BatchBounds bounds = batched ? BatchBounds{64, 2'097'152, 10ms} : BatchBounds{};
    auto d = start(fake, limits(4, 10'000, 1000), 0, bounds, std::chrono::seconds(1));
    auto prompt = d->checkpoint(record("prompt"), nullptr, nullptr, false, Keep::until_durable);
    ASSERT_TRUE(prompt);
    // Past its window: a batch keeps it; a single-record destination drops
    // it rather than hold every record behind it.
    if (batched) {
      // Well past the window of one second, so a reply still open shows that the window was not
      // applied to this record.
      std::this_thread::sleep_for(2500ms);
      EXPECT_FALSE(prompt->settled());
    } else {
      EXPECT_TRUE(eventually([&] { return prompt->settled(); }, 4000ms));
    }
    {
      std::lock_guard lock(fake->mutex);
      fake->refuse_all = false;
    }
    EXPECT_EQ(prompt->wait(), batched ? std::optional<bool>(true) : std::nullopt);
    close_and_join(*d);
    EXPECT_EQ(lines.take().size(), batched ? 0u : 1u);
  }
}

TEST(Delivery, UnpreparableRecordIsRetriedInPlace) {
  auto fake = std::make_shared<Fake>();
  fake->prepare_as = PrepareStatus::retry;
  auto d = start(fake, limits(4, 10'000, 1000));
  auto reply = d->checkpoint(record("x"), nullptr, nullptr, false, Keep::window);
  // Unlike the tries with logprobs, a plain retry from prepare counts as a failure. Two of them
  // show that the record was tried again and not dropped.
  ASSERT_TRUE(eventually([&] { return d->counts().failure >= 2; }));
  EXPECT_FALSE(reply->settled());
  {
    std::lock_guard lock(fake->mutex);
    fake->prepare_as = PrepareStatus::prepared;
  }
  EXPECT_EQ(reply->wait(), std::optional<bool>(true));
  close_and_join(*d);
}

TEST(Delivery, IdleWorkerMaintainsAboutOnceASecond) {
  auto fake = std::make_shared<Fake>();
  auto d = start(fake, limits(4, 10'000, 1000));
  std::this_thread::sleep_for(2300ms);
  {
    std::lock_guard lock(fake->mutex);
    // At one call a second, 2.3 seconds hold two calls, or three if the first comes right at the
    // start.
    EXPECT_GE(fake->maintained, 2);
    EXPECT_LE(fake->maintained, 3);
  }
  close_and_join(*d);
}

TEST(Delivery, BatchesCloseAtTheirRecordAndByteBounds) {
  auto fake = std::make_shared<Fake>();
  fake->gate_open = false;
  // A batch's wait long enough that the bounds close it, however slowly a
  // loaded machine queues the records.
  BatchBounds bounds{64, 2'097'152, 300ms};
  auto d = start(fake, limits(128, 100'000, 1000), 0, bounds);
  std::vector<OneShot::Receiver> replies;
  // The closed gate stops the worker at the first record while the others queue up. With 65
  // records and a bound of 64, the first call must take "0" to "63" and the second only "64".
  for (int i = 0; i < 65; ++i) {
    replies.push_back(*d->checkpoint(record(std::to_string(i)), nullptr, nullptr, false, Keep::window));
  }
  fake->open_gate();
  for (auto& r : replies) EXPECT_EQ(r.wait(), std::optional<bool>(true));
  {
    std::lock_guard lock(fake->mutex);
    ASSERT_EQ(fake->calls.size(), 2u);
    EXPECT_EQ(fake->calls[0].size(), 64u);
    EXPECT_EQ(fake->calls[1].size(), 1u);
    EXPECT_EQ(fake->calls[0][0], "0");
    EXPECT_EQ(fake->calls[1][0], "64");
    fake->calls.clear();
    // One item of 1'200'000 is under the byte bound of 2'097'152, so a second joins it. Together
    // they make 2'400'000, which closes the batch and leaves the third for a call of its own. The
    // bound may thus be passed by the last item.
    fake->item_size = 1'200'000;
    fake->gate_open = false;
  }
  replies.clear();
  for (int i = 0; i < 3; ++i) {
    replies.push_back(*d->checkpoint(record("big" + std::to_string(i)), nullptr, nullptr, false, Keep::window));
  }
  fake->open_gate();
  for (auto& r : replies) EXPECT_EQ(r.wait(), std::optional<bool>(true));
  {
    std::lock_guard lock(fake->mutex);
    ASSERT_EQ(fake->calls.size(), 2u);
    EXPECT_EQ(fake->calls[0].size(), 2u);
    EXPECT_EQ(fake->calls[1].size(), 1u);
  }
  close_and_join(*d);
}

TEST(Delivery, ReleasedWithoutCloseDrainsOnItsOwn) {
  auto fake = std::make_shared<Fake>();
  fake->gate_open = false;
  auto d = start(fake, limits(4, 10'000, 1000));
  auto reply = d->checkpoint(record("orphan"), nullptr, nullptr, false, Keep::window);
  // The gate is still shut, so the record is undelivered when its owner goes. The worker must
  // finish it without a close, and the reply outlives the delivery.
  d.reset();
  fake->open_gate();
  EXPECT_EQ(reply->wait(), std::optional<bool>(true));
}

}  // namespace
