// The collector's pending entries: registration and its refusals, request
// bounding, expiry, the host's methods, finishing and emission, relayed
// exchanges and closing.

#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture/budget/budget.h"
#include "capture/collector/collector.h"
#include "support/capture_fakes.h"
#include "support/diag_capture.h"

namespace {

using capture::collector::Collector;
using capture::collector::Entry;
using capture::record::Response;
using testing_support::capture_configuration;
using testing_support::capture_request;
using testing_support::CollectorRig;
using testing_support::compact;
using testing_support::json;

// The context is pasted in as raw text, so wide numbers, spacing and escapes reach begin_text
// exactly as written. The id is not escaped either and must need no escaping.
std::string begin_json(const std::string& id, const std::string& context) {
  return R"({"request_id":")" + id +
         R"(","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},"protocol":"responses","context":)" +
         context + "}";
}

std::optional<Response> json_response(const char* body, std::uint16_t status = 200) {
  return Response{Response::Json{std::nullopt, json(body), status}};
}

// A second begin under a pending id is refused whatever its context holds. The first entry keeps
// its own context, and the admitted count stays at one while the skip count rises with each
// refusal.
TEST(CaptureCollector, BeginRefusesDuplicatesAndCountsEachRefusal) {
  CollectorRig rig;
  EXPECT_TRUE(rig->begin(capture_request("r1")));
  auto other = capture_request("r1", R"({"schema_version":1,"request":{"different":true}})");
  EXPECT_FALSE(rig->begin(std::move(other)));
  EXPECT_EQ(rig->skipped(), 1u);
  rig->inspect("r1", [](Entry& e) { EXPECT_EQ(compact(*e.record.request.context), R"({"schema_version":1,"request":{}})"); });
  EXPECT_EQ(rig->admitted(), 1u);

  // A context without a request object fails validity.
  EXPECT_FALSE(rig->begin(capture_request("r2", R"({"schema_version":1})")));
  EXPECT_EQ(rig->skipped(), 2u);
}

// This clock counts processor time of the calling thread only, so both readings of an interval
// must be taken on the same thread. Time spent waiting or preempted is left out.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Begins at once that the collector cannot take are refused before their
// context is read for credentials: 16 threads begin 10 MB contexts where
// the pending bytes fit one, and each refusal costs its thread a small
// part of the processor time the one taken cost (a quantity load leaves
// alone). A closed collector and a full count refuse as cheaply.
TEST(CaptureCollector, RefusedBeginsCostNoPassOverTheirContext) {
  // The text is full of things that look like credentials, such as query parameters and key
  // assignments, so that reading it has a real cost.
  std::string prose;
  while (prose.size() < 10'000) prose += "See https://h.example/p?q=1; token = t.next() and api_key=S1Z. ";
  boost::json::array messages;
  for (int i = 0; i < 1'000; ++i) messages.push_back(boost::json::object{{"role", "user"}, {"content", prose}});
  auto context = std::make_shared<const boost::json::value>(boost::json::object{
      {"schema_version", 1},
      {"request", boost::json::object{{"messages", std::move(messages)}, {"metadata", {{"api_key", "S2Z"}}}}}});
  const std::uint64_t one = capture::budget::heap_bytes(*context);
  auto config = capture_configuration();
  // The size limit is set far above the context, so that the pending bytes are what refuses the
  // other begins.
  config.maximum_request_bytes = 64 * 1024 * 1024;
  // Room for one and a half contexts: the first fits, and a second would need two.
  config.maximum_pending_bytes = one + one / 2;
  CollectorRig rig(config);

  constexpr int kThreads = 16;
  std::vector<std::chrono::nanoseconds> cpu(kThreads);
  // Each thread writes its own element without a lock. That works with char, but elements of a
  // vector of bool share bytes and would race.
  std::vector<char> taken(kThreads, 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto request = capture_request("r" + std::to_string(t));
      // The threads share one context through a pointer, so preparing a request copies none of it.
      request.context = context;
      // Threads wait here for one another so that the begins overlap. The clock is first read
      // after the wait, which keeps the spinning out of the measurement.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const auto before = thread_cpu();
      taken[t] = rig->begin(std::move(request)) ? 1 : 0;
      cpu[t] = thread_cpu() - before;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(std::count(taken.begin(), taken.end(), 1), 1);
  EXPECT_EQ(rig->skipped(), static_cast<std::uint64_t>(kThreads - 1));
  // The cost of the one accepted begin is the yardstick for the refusals here and for those of the
  // second collector below. A refusal must cost less than a twentieth of it.
  const auto accepted = cpu[std::find(taken.begin(), taken.end(), 1) - taken.begin()];
  for (int t = 0; t < kThreads; ++t) {
    if (!taken[t]) {
      EXPECT_LT(cpu[t] * 20, accepted) << cpu[t].count() << " ns refused, " << accepted.count();
    }
  }
  // The missing secret shows that the accepted begin did read and redact the context, so its time
  // is a fair measure of a full pass.
  rig->inspect("r" + std::to_string(std::find(taken.begin(), taken.end(), 1) - taken.begin()), [](Entry& e) {
    EXPECT_EQ(compact(*e.record.request.context).find("S2Z"), std::string::npos);
  });

  // The count and a stopped collector refuse as cheaply.
  auto counted = capture_configuration();
  counted.maximum_request_bytes = 64 * 1024 * 1024;
  counted.maximum_pending_records = 1;
  // Bytes for four contexts leave the record count of one as the reason for refusing "b".
  counted.maximum_pending_bytes = 4 * one;
  CollectorRig full(counted);
  for (const char* id : {"a", "b"}) {
    auto request = capture_request(id);
    request.context = context;
    const auto before = thread_cpu();
    const bool began = full->begin(std::move(request));
    const auto spent = thread_cpu() - before;
    EXPECT_EQ(began, std::string_view(id) == "a");
    if (!began) {
      EXPECT_LT(spent * 20, accepted);
    }
  }
  testing_support::DiagCapture lines;
  // The deadline is the present moment, so the call does not wait and reports failure because of
  // "a". It still stops admission, which the next begin relies on.
  EXPECT_FALSE(full->close_until(full.clock.function()()));  // "a" is still pending
  auto late = capture_request("c");
  late.context = context;
  const auto before = thread_cpu();
  EXPECT_FALSE(full->begin(std::move(late)));
  EXPECT_LT((thread_cpu() - before) * 20, accepted);
}

TEST(CaptureCollector, PendingRecordLimitCountsRecordsStillInDelivery) {
  auto config = capture_configuration();
  config.maximum_pending_records = 1;
  CollectorRig rig(config);
  // A held delivery keeps the records handed to it, so "a" leaves the pending entries without
  // being completed.
  rig.delivery->hold = true;
  ASSERT_TRUE(rig->begin(capture_request("a")));
  EXPECT_FALSE(rig->begin(capture_request("b")));
  ASSERT_TRUE(rig->finish_output("a", json_response("{}"), std::nullopt, std::nullopt).wait());
  EXPECT_FALSE(rig->pending("a"));
  EXPECT_FALSE(rig->begin(capture_request("b")));  // "a" is still admitted in delivery
  rig.delivery->drain();
  // Only completed delivery gives back the slot and the bytes. Until the drain, "a" is no longer
  // pending yet still fills the limit of one, which is why the begin before it fails.
  EXPECT_EQ(rig->admitted(), 0u);
  EXPECT_EQ(rig->handed_bytes(), 0u);
  EXPECT_TRUE(rig->begin(capture_request("b")));
}

// No timer removes old entries. After the clock reaches the lifetime of 5 seconds the skip count
// is still 0; the next call on the collector finds "old" expired, drops it and counts it. The
// pinned entry is just as old and stays.
TEST(CaptureCollector, EntriesExpireLazilyUnlessPinned) {
  testing_support::DiagCapture lines;
  auto config = capture_configuration();
  config.ttl_seconds = 5;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("old")));
  ASSERT_TRUE(rig->begin(capture_request("pinned")));
  rig->inspect("pinned", [](Entry& e) { e.pinned = true; });
  rig.clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(rig->skipped(), 0u);
  EXPECT_FALSE(rig->finish_output("old", std::nullopt, std::nullopt, std::nullopt).wait());
  EXPECT_EQ(rig->skipped(), 1u);
  EXPECT_TRUE(rig->pending("pinned"));
  EXPECT_EQ(rig->admitted(), 1u);
  // The lost record leaves its line.
  std::vector<std::string> got = lines.taken();
  ASSERT_EQ(got.size(), 1u);
  // The record was lost before it reached delivery, hence the stage "pending" and no tries.
  EXPECT_NE(got[0].find(R"({"event":"capture_record_dropped","stage":"pending","reason":"expired","tries":0})"),
            std::string::npos);
}

// Without truncation a request over its limit is not stored in part: begin fails, no entry is left
// behind and one skip is counted.
TEST(CaptureCollector, OversizedRequestIsRefusedWithoutTruncation) {
  auto config = capture_configuration();
  config.maximum_request_bytes = 1024;
  CollectorRig rig(config);
  std::string big = R"({"schema_version":1,"request":{"messages":[")" + std::string(2000, 'x') + R"("]}})";
  EXPECT_FALSE(rig->begin(capture_request("r", big.c_str())));
  EXPECT_FALSE(rig->pending("r"));
  EXPECT_EQ(rig->skipped(), 1u);
}

TEST(CaptureCollector, TruncationCutsHugeMessagesAndNotesIt) {
  auto config = capture_configuration();
  config.truncate_request = true;
  // The whole request is below this limit, so the cut seen here comes from a separate bound on the
  // messages.
  config.maximum_request_bytes = 8 * 1024 * 1024;
  config.maximum_pending_bytes = 64 * 1024 * 1024;
  CollectorRig rig(config);
  boost::json::object context;
  context["schema_version"] = 1;
  boost::json::object request;
  // Two quotes and two brackets bring the 4,999,996 characters to 5,000,000 bytes.
  request["messages"] = boost::json::array{std::string(4'999'996, 'm')};  // 5,000,000 bytes as JSON
  context["request"] = std::move(request);
  context["source_json"] = "{...}";
  auto r = capture_request("r");
  r.context = std::make_shared<const boost::json::value>(std::move(context));
  ASSERT_EQ(capture::budget::json_bytes(r.context->at("request").at("messages")), 5'000'000u);
  ASSERT_TRUE(rig->begin(std::move(r)));
  rig->inspect("r", [](Entry& e) {
    const auto& ctx = e.record.request.context->get_object();
    EXPECT_FALSE(ctx.contains("source_json"));
    // The note gives the size of the messages before the cut, the number of strings shortened and
    // the loss of the source text, so a reader can tell the stored request is incomplete.
    EXPECT_EQ(compact(ctx.at("capture_limits")),
              R"({"messages_truncated":true,"messages_bytes":5000000,"messages_truncated_strings":1,)"
              R"("messages_dropped":0,"source_json_omitted":true})");
    EXPECT_LE(capture::budget::json_bytes(ctx.at("request").at("messages")), 4'110'000u);
    // The entry's size must be that of the bounded request, not of the one passed in, or the byte
    // accounting would drift.
    EXPECT_EQ(e.request_bytes, e.record.request.json_bytes());
  });
}

TEST(CaptureCollector, TruncationDropsTheEnvelopeWhenTrimmingIsNotEnough) {
  auto config = capture_configuration();
  config.truncate_request = true;
  config.maximum_request_bytes = 6000;
  CollectorRig rig(config);
  // Many short strings: nothing is long enough to trim.
  boost::json::array extra;
  // Each string takes 8 bytes, and with 1999 commas and two brackets the array comes to 18001,
  // three times the limit of 6000.
  for (int i = 0; i < 2000; ++i) extra.push_back("abcdef");
  boost::json::object context;
  context["schema_version"] = 1;
  context["request"] = boost::json::object{{"model", "m"}, {"messages", boost::json::array{"hi"}}, {"extra", extra}};
  context["other"] = 1;
  auto r = capture_request("r");
  r.context = std::make_shared<const boost::json::value>(std::move(context));
  ASSERT_TRUE(rig->begin(std::move(r)));
  rig->inspect("r", [](Entry& e) {
    // Everything but the schema version and the messages is given up, including small members such
    // as "model" and "other". The messages fit once the rest is gone, so they are kept whole.
    EXPECT_EQ(compact(*e.record.request.context),
              R"({"schema_version":1,"request":{"messages":["hi"]},"capture_limits":{"request_envelope_dropped":true}})");
  });

  // Too many messages even then: they are replaced by a note.
  boost::json::array messages;
  for (int i = 0; i < 2000; ++i) messages.push_back("abcdef");
  auto r2 = capture_request("r2");
  r2.context = std::make_shared<const boost::json::value>(
      boost::json::object{{"schema_version", 1}, {"request", boost::json::object{{"messages", messages}}}});
  ASSERT_TRUE(rig->begin(std::move(r2)));
  rig->inspect("r2", [](Entry& e) {
    const auto& ctx = *e.record.request.context;
    // One system message stands in for all 2000, giving their number and their former size. No
    // string was shortened, so the note counts 0 truncated strings and 2000 dropped messages.
    EXPECT_EQ(compact(ctx.at("request").at("messages")),
              R"([{"role":"system","truncated":true,"content":"[2000 messages (18001 bytes) not captured: over capture limit]"}])");
    EXPECT_EQ(compact(ctx.at("capture_limits")),
              R"({"request_envelope_dropped":true,"messages_truncated":true,"messages_bytes":18001,)"
              R"("messages_truncated_strings":0,"messages_dropped":2000})");
  });
}

// A spill store that records what it is asked to take. The call count and size are set before the
// refusal is decided, so refused attempts are counted too.
struct FakeSpill : capture::collector::MessageSpill {
  std::optional<capture::spill::SpillStream> start_response_stream() override { return std::nullopt; }
  bool accept = true;
  int calls = 0;
  std::uint64_t size = 0;
  std::shared_ptr<capture::spill::PendingPart> spill_messages(capture::record::SharedValue context,
                                                              std::uint64_t bytes) override {
    ++calls;
    size = bytes;
    // The context must arrive with its messages still in it; the collector may take them out only
    // after the store has accepted them.
    EXPECT_TRUE(context->at("request").get_object().contains("messages"));
    if (!accept) return nullptr;
    // The part type belongs to capture storage; any owned object stands in.
    return std::shared_ptr<capture::spill::PendingPart>(reinterpret_cast<capture::spill::PendingPart*>(new int(0)),
                                                        [](capture::spill::PendingPart* p) {
                                                          // The pointer is cast back to int so that the delete
                                                          // matches the new. The object is only owned and
                                                          // tested for presence, and must not be used as a
                                                          // part.
                                                          delete reinterpret_cast<int*>(p);
                                                        });
  }
};

TEST(CaptureCollector, LargeMessagesGoToTheSpillStore) {
  auto config = capture_configuration();
  // A low record limit makes even this short request count as large enough to spill.
  config.delivery.maximum_record_bytes = 200;
  auto spill = std::make_shared<FakeSpill>();
  CollectorRig rig(config, spill);
  const char* context =
      R"({"schema_version":1,"request":{"model":"m","messages":["a long enough message"],"stream":true,"top_p":1}})";
  ASSERT_TRUE(rig->begin(capture_request("r", context)));
  EXPECT_EQ(spill->calls, 1);
  rig->inspect("r", [&](Entry& e) {
    EXPECT_TRUE(e.record.messages_part);
    // The members after "messages" keep their order.
    EXPECT_EQ(compact(*e.record.request.context),
              R"({"schema_version":1,"request":{"model":"m","stream":true,"top_p":1}})");
    EXPECT_EQ(e.request_bytes, spill->size);  // still counts the spilled messages
  });

  // A store that returns null does not fail the begin. The messages stay in the context, and the
  // entry has no part.
  spill->accept = false;
  ASSERT_TRUE(rig->begin(capture_request("inline", context)));
  rig->inspect("inline", [&](Entry& e) {
    EXPECT_FALSE(e.record.messages_part);
    EXPECT_EQ(compact(*e.record.request.context), context);
  });

  ASSERT_TRUE(rig->begin(capture_request("small")));
  // The second call was the refused one. A request without messages does not reach the store.
  EXPECT_EQ(spill->calls, 2);
}

// Exactly one value is accepted, from 1 to 512 bytes, with no space or tab. Two values are refused
// even when they are equal, so a repeated header yields no session.
TEST(CaptureCollector, SessionIdIsOneVisibleAsciiValue) {
  using capture::collector::session_id;
  std::string max(512, 's');
  std::string over(513, 's');
  EXPECT_EQ(session_id({max}), max);
  EXPECT_FALSE(session_id({over}));
  EXPECT_FALSE(session_id({""}));
  EXPECT_FALSE(session_id({"a b"}));
  EXPECT_FALSE(session_id({"a\tb"}));
  EXPECT_FALSE(session_id({"a", "a"}));
  EXPECT_FALSE(session_id({}));
}

// A number past the 64-bit range is stored as a double and loses digits, so the original text is
// added as "source_json", spacing included. A string already given under that name is kept, while
// a null is replaced in its own position. A context that is not an object is refused.
TEST(CaptureCollector, BeginTextKeepsTheSourceOfWideNumbers) {
  CollectorRig rig;
  struct Case {
    const char* context;
    bool ok;
    const char* stored;
  } cases[] = {
      {R"({"schema_version":1,"request":{}, "a": 18446744073709551616})", true,
       R"({"schema_version":1,"request":{},"a":1.8446744073709552e+19,"source_json":"{\"schema_version\":1,\"request\":{}, \"a\": 18446744073709551616}"})"},
      {R"({"schema_version":1,"request":{},"a":18446744073709551616,"source_json":"x"})", true,
       R"({"schema_version":1,"request":{},"a":1.8446744073709552e+19,"source_json":"x"})"},
      {R"({"schema_version":1,"source_json":null,"request":{},"a":18446744073709551616})", true,
       R"({"schema_version":1,"source_json":"{\"schema_version\":1,\"source_json\":null,\"request\":{},\"a\":18446744073709551616}","request":{},"a":1.8446744073709552e+19})"},
      {R"([18446744073709551616])", false, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    EXPECT_EQ(rig->begin_text(begin_json(id, c.context)), c.ok) << c.context;
    if (c.stored) {
      rig->inspect(id, [&](Entry& e) { EXPECT_EQ(compact(*e.record.request.context), c.stored); });
    }
  }
  // Only the array context was refused in the loop.
  EXPECT_EQ(rig->skipped(), 1u);
  std::string extra = begin_json("x", "{}");
  extra.insert(extra.size() - 1, R"(,"note":1)");
  EXPECT_FALSE(rig->begin_text(extra));
  EXPECT_FALSE(rig->begin_text("{\"request_id\":\"\xff\"}"));
  EXPECT_EQ(rig->skipped(), 3u);
}

// The context, usually the client's body, is stored by the relayed body's
// rules: credentials removed (in its source too, which keeps a wide
// number's digits), U+0000 as U+FFFD in values and names, the host's own
// members as given.
TEST(CaptureCollector, BeginStoresTheContextWithoutCredentialsOrNul) {
  CollectorRig rig;
  struct Case {
    const char* context;
    // A null here means the context must be stored as given. In the case with a wide number, the
    // source text keeps its digits and spacing, and only the secret in it is replaced.
    const char* stored;
  } cases[] = {
      {R"({"schema_version":1,"request":{"messages":[{"role":"user","content":[{"type":"image_url","image_url":)"
       R"({"url":"https://maps.example/s?center=x&key=S1Z"}}]}],"metadata":{"api_key":"S2Z","session_id":"s-1"}},)"
       R"("tenant":"acme"})",
       R"({"schema_version":1,"request":{"messages":[{"role":"user","content":[{"type":"image_url","image_url":)"
       R"({"url":"https://maps.example/s?center=x&key=[redacted]"}}]}],"metadata":{"api_key":"[redacted]",)"
       R"("session_id":"s-1"}},"tenant":"acme"})"},
      {R"({"schema_version":1,"request":{"messages":[{"role":"user","content":"a\u0000b"}],"metadata":{"k\u0000":"v"}}})",
       "{\"schema_version\":1,\"request\":{\"messages\":[{\"role\":\"user\",\"content\":\"a\xEF\xBF\xBD"
       "b\"}],\"metadata\":{\"k\xEF\xBF\xBD\":\"v\"}}}"},
      {R"({"schema_version":1,"request":{"seed":18446744073709551616, "password":"S3Z"}})",
       R"({"schema_version":1,"request":{"seed":1.8446744073709552e+19,"password":"[redacted]"},)"
       R"("source_json":"{\"schema_version\":1,\"request\":{\"seed\":18446744073709551616, \"password\":\"[redacted]\"}}"})"},
      // A source the host gives is read as the body it stands for.
      {R"({"schema_version":1,"request":{},"source_json":"{\"request\":{\"api_key\":\"S4Z\",\"n\":1}}"})",
       R"({"schema_version":1,"request":{},"source_json":"{\"request\":{\"api_key\":\"[redacted]\",\"n\":1}}"})"},
      {R"({"schema_version":1,"request":{"model":"m","metadata":{"user_id":"u-1"}},"note":"${NOT_A_KEY}"})", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    ASSERT_TRUE(rig->begin_text(begin_json(id, c.context))) << c.context;
    rig->inspect(id, [&](Entry& e) {
      // The untouched case is parsed and written again before comparing, so both sides have the
      // same formatting.
      EXPECT_EQ(compact(*e.record.request.context), c.stored ? c.stored : compact(json(c.context)));
    });
  }
}

TEST(CaptureCollector, BeginTextPrechecksSizeOnlyWithoutTruncation) {
  auto config = capture_configuration();
  config.maximum_request_bytes = 1024;
  std::string context = R"({"schema_version":1,"request":{},"pad":")";
  std::string text = begin_json("r", context + "\"}");
  // The text already includes an empty pad, so adding the difference as letters makes it exactly
  // 1025 bytes, one over the limit.
  std::string padded = begin_json("r", context + std::string(1025 - text.size(), 'p') + "\"}");
  ASSERT_EQ(padded.size(), 1025u);
  CollectorRig strict(config);
  // Without truncation the length of the whole text decides. With it, the same text is let through
  // to be parsed, and the limit applies to the parsed request.
  EXPECT_FALSE(strict->begin_text(padded));
  config.truncate_request = true;
  CollectorRig truncating(config);
  EXPECT_TRUE(truncating->begin_text(padded));  // the request member itself is smaller
}

// A blank name, or one of 513 bytes, is ignored and leaves the entry as it was. A valid name is
// taken only until the response tap is claimed, and that claim succeeds once.
TEST(CaptureCollector, SelectModelBeforeTheResponseOnly) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  rig->select_model("r", "   ");
  rig->select_model("r", std::string(513, 'm'));
  rig->inspect("r", [](Entry& e) { EXPECT_FALSE(e.record.request.model_id); });
  std::uint64_t before = 0;
  rig->inspect("r", [&](Entry& e) { before = e.request_bytes; });
  rig->select_model("r", std::string(512, 'm'));
  rig->inspect("r", [&](Entry& e) {
    EXPECT_EQ(e.record.request.model_id, std::string(512, 'm'));
    // The absent model was counted as null, 4 bytes; the 512 letters with their quotes take 514.
    // The size is adjusted by the difference and must still equal a full recount.
    EXPECT_EQ(e.request_bytes, before + 514 - 4);
    EXPECT_EQ(e.request_bytes, e.record.request.json_bytes());
  });

  ASSERT_TRUE(rig->begin(capture_request("t")));
  ASSERT_TRUE(rig->claim_response_tap("t"));
  EXPECT_FALSE(rig->claim_response_tap("t"));
  rig->select_model("t", "late");
  rig->inspect("t", [](Entry& e) { EXPECT_FALSE(e.record.request.model_id); });
}

TEST(CaptureCollector, SelectModelOverTheRequestCeilingDropsTheEntry) {
  auto config = capture_configuration();
  CollectorRig probe(config);
  ASSERT_TRUE(probe->begin(capture_request("r")));
  std::uint64_t size = 0;
  probe->inspect("r", [&](Entry& e) { size = e.request_bytes; });
  // Replacing the 4 bytes of null with the 8 of the quoted name adds 4, one more than the room
  // left here. The probe collector supplies the size of the same request without a model.
  config.maximum_request_bytes = size + 3;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  rig->select_model("r", "abcdef");  // 8 bytes in place of the 4 of null
  // Going over the limit removes an entry that had already been admitted and counts it as skipped,
  // so a caller cannot take it for granted after choosing a model.
  EXPECT_FALSE(rig->pending("r"));
  EXPECT_EQ(rig->skipped(), 1u);
}

// A claim needs relay metadata turned on and a known entry, and only the first claim on an entry
// succeeds.
TEST(CaptureCollector, ClaimRelayOnceAndOnlyWithRelayMetadata) {
  CollectorRig without;
  ASSERT_TRUE(without->begin(capture_request("r")));
  EXPECT_FALSE(without->claim_relay("r"));
  auto config = capture_configuration();
  config.relay_metadata = true;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  EXPECT_TRUE(rig->claim_relay("r"));
  EXPECT_FALSE(rig->claim_relay("r"));
  EXPECT_FALSE(rig->claim_relay("unknown"));
}

TEST(CaptureCollector, SettleDropsNarrowsOrWaits) {
  auto config = capture_configuration();
  config.settlement_required = true;
  CollectorRig rig(config);

  ASSERT_TRUE(rig->begin(capture_request("drop")));
  // A first flag of false discards the entry: nothing is handed over and its slot is given back.
  // This is the host's decision, so it is not counted as a skip.
  rig->settle("drop", false, true);
  EXPECT_FALSE(rig->pending("drop"));
  EXPECT_TRUE(rig.delivery->handed.empty());
  EXPECT_EQ(rig->skipped(), 0u);
  EXPECT_EQ(rig->admitted(), 0u);

  ASSERT_TRUE(rig->begin(capture_request("narrow")));
  rig->reasoning("narrow", "hidden");  // no observer flags needed for the append itself
  // With the first flag true and the second false, the record goes out at once without waiting for
  // finish_output, stripped of its response and of the reasoning collected so far.
  rig->settle("narrow", true, false);
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  EXPECT_FALSE(rig.delivery->handed[0].record.response);
  EXPECT_FALSE(rig.delivery->handed[0].record.provider_reasoning);

  ASSERT_TRUE(rig->begin(capture_request("wait")));
  // With both flags true the entry waits for its output, so the number handed over stays at one
  // until finish_output completes the record.
  rig->settle("wait", true, true);
  EXPECT_EQ(rig.delivery->handed.size(), 1u);
  ASSERT_TRUE(rig->finish_output("wait", json_response(R"({"a":1})"), std::nullopt, std::string("dep")).wait());
  ASSERT_EQ(rig.delivery->handed.size(), 2u);
  EXPECT_EQ(rig.delivery->handed[1].record.deployment_id, std::optional<std::string>("dep"));
}

TEST(CaptureCollector, FinishOutputEmitsWhenSettledAndNotWaitingForRelay) {
  CollectorRig rig;
  // An unknown id only yields false. No record was lost, so no skip is counted.
  EXPECT_FALSE(rig->finish_output("unknown", std::nullopt, std::nullopt, std::nullopt).wait());
  EXPECT_EQ(rig->skipped(), 0u);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  ASSERT_TRUE(rig->finish_output("r", json_response("{}"), std::nullopt, std::nullopt).wait());
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  EXPECT_FALSE(rig.delivery->handed[0].checkpoint);

  auto config = capture_configuration();
  config.settlement_required = true;
  CollectorRig settled(config);
  ASSERT_TRUE(settled->begin(capture_request("r")));
  // True means the output was accepted, not that the record went out. While settlement is
  // outstanding the entry stays pending with its response.
  EXPECT_TRUE(settled->finish_output("r", json_response("{}"), std::nullopt, std::nullopt).wait());
  EXPECT_TRUE(settled.delivery->handed.empty());
  EXPECT_TRUE(settled->pending("r"));
}

// With relay metadata turned on, a finished entry is held back for its relay. Clearing the
// expectation first lets finish_output emit at once, so only "cleared" is handed over.
TEST(CaptureCollector, RelayExpectationHoldsTheEntryUntilClearedOrFinished) {
  auto config = capture_configuration();
  config.relay_metadata = true;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("waits")));
  ASSERT_TRUE(rig->finish_output("waits", json_response("{}"), std::nullopt, std::nullopt).wait());
  EXPECT_TRUE(rig->pending("waits"));

  ASSERT_TRUE(rig->begin(capture_request("cleared")));
  rig->clear_relay_expected("cleared");
  ASSERT_TRUE(rig->finish_output("cleared", json_response("{}"), std::nullopt, std::nullopt).wait());
  EXPECT_FALSE(rig->pending("cleared"));
  EXPECT_EQ(rig.delivery->handed.size(), 1u);
}

TEST(CaptureCollector, ResponseSizeLimitIsInclusive) {
  Response response{Response::Json{std::nullopt, json(R"({"k":"v"})"), 200}};
  auto config = capture_configuration();
  // The limit is the exact size of the first response, which must fit. The second has one more
  // letter, and its refusal drops the whole entry and counts a skip.
  config.maximum_response_bytes = response.json_bytes();
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("fits")));
  EXPECT_TRUE(rig->finish_output("fits", response, std::nullopt, std::nullopt).wait());
  ASSERT_TRUE(rig->begin(capture_request("over")));
  Response bigger{Response::Json{std::nullopt, json(R"({"k":"vv"})"), 200}};
  EXPECT_FALSE(rig->finish_output("over", bigger, std::nullopt, std::nullopt).wait());
  EXPECT_FALSE(rig->pending("over"));
  EXPECT_EQ(rig->skipped(), 1u);
}

// Hands out a copy of whatever observation the test has set, so one source can serve several
// entries with changed values between them.
struct FixedObservation : capture::collector::ObservationSource {
  capture::metrics::Observed observed;
  capture::metrics::Observed snapshot() const override { return observed; }
};

TEST(CaptureCollector, FinishOutputTakesMetricsAndEmptiesProviderOutputWithoutAResponse) {
  CollectorRig rig;
  auto observation = std::make_shared<FixedObservation>();
  observation->observed.started = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  observation->observed.duration = std::chrono::milliseconds(1500);
  observation->observed.has_terminal = true;
  events::Usage zero;
  // Usage is present but zero. After a terminal event that did not fail, such usage is not taken
  // as complete; after a failed one, as in the second entry, zero is accepted as the true figure.
  zero.input_tokens = 0;
  zero.output_tokens = 0;
  observation->observed.usage = zero;

  ASSERT_TRUE(rig->begin(capture_request("r")));
  rig->attach_observation("r", observation);
  ASSERT_TRUE(rig->finish_output("r", json_response("{}"), std::nullopt, std::nullopt).wait());
  const auto& metrics = rig.delivery->handed.back().record.metrics;
  ASSERT_TRUE(metrics);
  // Start times are stored in seconds since the epoch and durations in milliseconds.
  EXPECT_EQ(metrics->started_at, 100.0);
  EXPECT_EQ(metrics->duration_ms, std::optional<double>(1500.0));
  EXPECT_FALSE(metrics->usage_complete);

  observation->observed.terminal_failed = true;
  ASSERT_TRUE(rig->begin(capture_request("failed")));
  rig->attach_observation("failed", observation);
  ASSERT_TRUE(rig->finish_output("failed", json_response("{}"), std::nullopt, std::nullopt).wait());
  EXPECT_TRUE(rig.delivery->handed.back().record.metrics->usage_complete);

  ASSERT_TRUE(rig->begin(capture_request("empty")));
  rig->attach_observation("empty", observation);
  rig->reasoning("empty", "text");
  // Finishing without any response still hands over a record, but the reasoning and the metrics
  // that belong to an output are cleared, even though both were supplied.
  ASSERT_TRUE(rig->finish_output("empty", std::nullopt, std::nullopt, std::nullopt).wait());
  const auto& record = rig.delivery->handed.back().record;
  EXPECT_FALSE(record.provider_reasoning);
  EXPECT_FALSE(record.metrics);
  EXPECT_TRUE(record.gemini_thought_parts.empty());
}

TEST(CaptureCollector, AsynchronousDeliveryNeverWaits) {
  auto config = capture_configuration();
  config.asynchronous_delivery = true;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  ASSERT_TRUE(rig->finish_output("r", json_response("{}"), std::nullopt, std::nullopt).wait());
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  // Asynchronous records carry a checkpoint, which the ordinary record in the earlier finish test
  // lacks.
  EXPECT_TRUE(rig.delivery->handed[0].checkpoint);
  EXPECT_TRUE(rig.delivery->handed[0].asynchronous);
}

// The extra text is placed just before the closing brace, so it must begin with a comma to keep
// the object valid.
std::string metadata(const char* extra = "") {
  return std::string(R"({"wire_request":{"method":"POST"},"headers":[["a","b"]],"timing":null,)"
                     R"("relay_completed":true,"client_disconnected":false)") +
         extra + "}";
}

capture::response::WireResponse wire_response() {
  capture::response::WireResponse w;
  w.body = R"({"ok":true})";
  w.status = 200;
  w.maximum = 1024 * 1024;
  return w;
}

TEST(CaptureCollector, FinishRelayOncePerClaimAndEmitsACompleteEntry) {
  auto config = capture_configuration();
  config.relay_metadata = true;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  // Of the refusals that follow, this one is for want of a claim. The later ones are for an
  // unexpected member, oversized metadata and an oversized body. None of them uses up the claim or
  // drops the entry, so the correct call after them still succeeds, and only once.
  EXPECT_FALSE(rig->finish_relay("r", metadata(), R"({"x":1})").wait());  // not claimed
  ASSERT_TRUE(rig->claim_relay("r"));
  EXPECT_FALSE(rig->finish_relay("r", metadata(R"(,"status":1)"), "{}").wait());
  EXPECT_FALSE(rig->finish_relay("r", std::string(65537, ' '), "{}").wait());
  EXPECT_FALSE(rig->finish_relay("r", metadata(), std::string(4194305, 'x')).wait());
  EXPECT_TRUE(rig->finish_relay("r", metadata(), R"({"x":1})").wait());
  EXPECT_FALSE(rig->finish_relay("r", metadata(), R"({"x":1})").wait());
  // The relay alone does not complete the entry; its output is still to come.
  EXPECT_TRUE(rig->pending("r"));
  EXPECT_EQ(rig->skipped(), 0u);

  ASSERT_TRUE(rig->finish_output("r", std::nullopt, wire_response(), std::nullopt).wait());
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  auto& handed = rig.delivery->handed[0];
  ASSERT_TRUE(handed.wire && handed.wire->relay);
  // Decoding consumes the relay, hence the move. The body is merged into the request metadata as
  // parsed JSON, with its kind noted beside it.
  EXPECT_EQ(compact(std::move(*handed.wire->relay).decode().at("wire_request")),
            R"({"method":"POST","body_kind":"json","body":{"x":1}})");

  // Finished and settled before the relay arrives: the relay emits it.
  ASSERT_TRUE(rig->begin(capture_request("late")));
  ASSERT_TRUE(rig->claim_relay("late"));
  ASSERT_TRUE(rig->finish_output("late", std::nullopt, wire_response(), std::nullopt).wait());
  // The count is unchanged because the claimed relay is still outstanding. Whichever of the two
  // calls comes last emits the record.
  EXPECT_EQ(rig.delivery->handed.size(), 1u);
  EXPECT_TRUE(rig->finish_relay("late", metadata(), "").wait());
  EXPECT_EQ(rig.delivery->handed.size(), 2u);
}

TEST(CaptureCollector, RelayOverTheByteBudgetKeepsItsMetadataOnly) {
  auto config = capture_configuration();
  config.relay_metadata = true;
  CollectorRig probe(config);
  ASSERT_TRUE(probe->begin(capture_request("r")));
  std::uint64_t held = 0;
  probe->inspect("r", [&](Entry& e) { held = e.held_bytes; });
  // Beyond what the entry already holds there is room for the small metadata but not for a body of
  // 3000 bytes. The probe measures the held bytes of an identical request.
  config.maximum_pending_bytes = held + 2500;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  ASSERT_TRUE(rig->claim_relay("r"));
  // The call succeeds although the body is given up, so its result does not tell whether the body
  // was kept; the decoded request does, marked as truncated with a null body.
  EXPECT_TRUE(rig->finish_relay("r", metadata(), std::string(3000, 'b')).wait());
  rig->inspect("r", [](Entry& e) {
    ASSERT_TRUE(e.relay);
    // The body must be checked before the decode below, which moves the relay out of the entry.
    EXPECT_TRUE(e.relay->body.empty());
    EXPECT_EQ(compact(std::move(*e.relay).decode().at("wire_request")),
              R"({"method":"POST","truncated":true,"body_kind":"dropped","body":null})");
  });
}

TEST(CaptureCollector, CloseStopsAdmissionAndDrainsAgainstTheDeadline) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("pending")));
  // A deadline of now turns the close into a single check. It fails while an entry is pending and
  // leaves the delivery open, since that entry may still have to be handed over.
  EXPECT_FALSE(rig->close_until(rig.clock.function()()));
  EXPECT_EQ(rig.delivery->closed, 0);
  EXPECT_FALSE(rig->begin(capture_request("new")));
  // Entries pending at close can still be finished.
  ASSERT_TRUE(rig->finish_output("pending", json_response("{}"), std::nullopt, std::nullopt).wait());
  // Closing may be tried again after a failure. With nothing left it succeeds, and the delivery is
  // closed exactly once.
  EXPECT_TRUE(rig->close_until(rig.clock.function()()));
  EXPECT_EQ(rig.delivery->closed, 1);
}

TEST(CaptureCollector, ByteAccountingReturnsToZero) {
  CollectorRig rig;
  rig.delivery->hold = true;
  ASSERT_TRUE(rig->begin(capture_request("a")));
  ASSERT_TRUE(rig->begin(capture_request("b")));
  rig->reasoning("a", "some reasoning");
  ASSERT_TRUE(rig->finish_output("a", json_response(R"({"x":[1,2,3]})"), std::nullopt, std::nullopt).wait());
  // The finished record is held in delivery, so its bytes are still charged under the handed
  // total.
  EXPECT_GT(rig->handed_bytes(), 0u);
  rig->settle("b", false, false);
  auto counts = rig->counts();
  // The one pending is "a", still in delivery and already counted as a success. The discarded "b"
  // appears in none of the three counts.
  EXPECT_EQ(counts.pending, 1u);
  EXPECT_EQ(counts.success, 1u);
  EXPECT_EQ(counts.skip, 0u);
  rig.delivery->drain();
  // Both totals must return to exactly zero. A charge such as the added reasoning that was not
  // released in full would reduce the room for later begins for good.
  EXPECT_EQ(rig->handed_bytes(), 0u);
  EXPECT_EQ(rig->admitted(), 0u);
}

}  // namespace
