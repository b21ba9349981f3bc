// Capture of the winning stream: logprob retention and alignment, refused
// rungs, the observer's appends and their budgets, and the reasoning
// checkpoint.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture/collector/collector.h"
#include "capture/logprobs/align.h"
#include "capture/logprobs/buffer.h"
#include "capture/plain_port.h"
#include "capture/reasoning/checkpoint.h"
#include "capture/reasoning/observer.h"
#include "dialects/chat_logprob_retention.h"
#include "events/event.h"
#include "support/capture_fakes.h"
#include "waterfall/logprob_refusals.h"

namespace {

using capture::collector::Entry;
using capture::record::Response;
using testing_support::capture_configuration;
using testing_support::capture_request;
using testing_support::CollectorRig;
using testing_support::compact;
using testing_support::json;

// Shares one buffer between the retention under test and the assertions. The buffer is declared
// first because the retention is initialised from it.
struct Retained {
  std::shared_ptr<capture::logprobs::Buffer> buffer = std::make_shared<capture::logprobs::Buffer>();
  capture::logprobs::ChatProbabilities retention{buffer};
  void retain(const char* logprobs, std::string_view content, std::string_view refusal = "") {
    // A null pointer stands for an absent logprobs field, while the text "null" passes a pointer
    // to a JSON null, so the two inputs can be tested apart.
    boost::json::value v = logprobs ? json(logprobs) : boost::json::value();
    retention.retain(logprobs ? &v : nullptr, 0, content, refusal);
  }
};

TEST(CaptureLogprobs, RetainKeepsOnlyDeltasThatReproduceTheText) {
  struct Case {
    const char* logprobs;
    const char* content;
    const char* refusal;
    // Counts deltas, not tokens: the first row has two tokens, "Hel" and "lo", and keeps one
    // delta.
    std::size_t kept;
    // Set when text arrives without logprobs that spell it. "Hel" and "l" give "Hell" instead of
    // "Hello", so that delta is dropped and the flag raised; the refusal row is dropped too,
    // although its token matches. An absent, null or empty field with no text loses nothing and
    // leaves the flag false, whereas a number in its place raises it.
    bool truncated;
  } cases[] = {
      {R"({"content":[{"token":"Hel","logprob":-1,"top_logprobs":[]},{"token":"lo","logprob":-1,"top_logprobs":[]}]})",
       "Hello", "", 1, false},
      {R"({"content":[{"token":"Hel","logprob":-1,"top_logprobs":[]},{"token":"l","logprob":-1,"top_logprobs":[]}]})",
       "Hello", "", 0, true},
      // Raw bytes win over the token text.
      {R"({"content":[{"token":"x","bytes":[72,105],"logprob":-1,"top_logprobs":[]}]})", "Hi", "", 1, false},
      {R"({"content":[],"refusal":[{"token":"No","logprob":-1,"top_logprobs":[]}]})", "", "No", 0, true},
      {nullptr, "text", "", 0, true},
      {nullptr, "", "", 0, false},
      {R"({"content":[]})", "", "", 0, false},
      {"null", "", "", 0, false},
      {"7", "", "", 0, true},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each row, since truncation is sticky and would spill over into the rows
    // after it.
    Retained r;
    r.retain(c.logprobs, c.content, c.refusal);
    EXPECT_EQ(r.buffer->deltas.size(), c.kept) << (c.logprobs ? c.logprobs : "absent");
    EXPECT_EQ(r.buffer->truncated, c.truncated) << (c.logprobs ? c.logprobs : "absent");
  }
}

TEST(CaptureLogprobs, TheRelayTakesDeltasThroughTheRetentionInterface) {
  auto buffer = std::make_shared<capture::logprobs::Buffer>();
  std::unique_ptr<dialects::ChatLogprobRetention> retention =
      std::make_unique<capture::logprobs::ChatProbabilities>(buffer);
  boost::json::value lp = json(R"({"content":[{"token":"Hi","logprob":-1,"top_logprobs":[]}]})");
  retention->retain(&lp, 0, "Hi", "");
  retention->retain(&lp, 0, "Hi", "");
  // Both deltas come out in one call, and the buffer starts again from empty.
  EXPECT_EQ(retention->take_deltas().size(), 2u);
  EXPECT_TRUE(retention->take_deltas().empty());  // moved out, not copied
  EXPECT_FALSE(retention->truncated());
  // The token still says "Hi" while the text is now "Ho", so the mismatch marks the stream as
  // truncated.
  retention->retain(&lp, 0, "Ho", "");
  EXPECT_TRUE(retention->truncated());
}

TEST(CaptureLogprobs, TruncationStopsEveryLaterDelta) {
  Retained r;
  // Text without logprobs leaves a gap. The next delta matches its text perfectly and is still
  // refused, because logprobs after a gap could no longer be lined up with the full text.
  r.retain(nullptr, "x");
  r.retain(R"({"content":[{"token":"a","logprob":-1,"top_logprobs":[]}]})", "a");
  EXPECT_TRUE(r.buffer->deltas.empty());
  EXPECT_TRUE(r.buffer->truncated);

  capture::logprobs::Held held;
  capture::logprobs::Delta big;
  big.logprobs.emplace();
  // Sized so that one copy fits under kCeiling and a second does not.
  big.logprobs->content = std::vector<logprobs::TokenLogprob>(200, logprobs::TokenLogprob{"tok", {}, {}, -1});
  held.hold(big);
  EXPECT_EQ(held.deltas.size(), 1u);
  held.hold(big);
  // An empty delta would hardly add to the total; it is turned away because the earlier overflow
  // has already closed the buffer.
  held.hold(capture::logprobs::Delta{});
  EXPECT_EQ(held.deltas.size(), 1u);
  EXPECT_TRUE(held.truncated);
  EXPECT_LE(held.retained_bytes, capture::logprobs::Held::kCeiling);
}

// Builds a record whose slot claims 500 retained bytes without holding any tokens, enough to check
// what align_with_response reports as freed.
capture::record::Record with_logprobs(std::optional<Response> response) {
  capture::record::Record r;
  r.response = std::move(response);
  r.provider_logprobs.emplace();
  r.provider_logprobs->retained_bytes = 500;
  return r;
}

TEST(CaptureLogprobs, AlignKeepsLogprobsOnlyWithACleanSuccess) {
  struct Case {
    std::optional<Response> response;
    // Tells a response that is still to come from one that never will: with no response, true
    // keeps the logprobs and false drops them.
    bool wire_pending;
    // Zero means the logprobs stay. Otherwise it is 564: the 500 retained bytes plus the 64
    // charged for an open slot. A stream loses them through an error event or through either of
    // its two trailing flags; a JSON body loses them through status 500 or an error object, but
    // not through an error that is null.
    std::uint64_t freed;
  } cases[] = {
      {Response{Response::Sse{json(R"([{"a":1},"[DONE]"])").get_array(), std::nullopt, 200, false, false}}, false, 0},
      {Response{Response::Sse{json(R"([{"a":1},{"type":"error"}])").get_array(), std::nullopt, 200, false, false}},
       false, 564},
      {Response{Response::Sse{boost::json::array{}, std::nullopt, 200, true, false}}, false, 564},
      {Response{Response::Sse{boost::json::array{}, std::nullopt, 200, false, true}}, false, 564},
      {Response{Response::Json{std::nullopt, json(R"({"error":null})"), 200}}, false, 0},
      {Response{Response::Json{std::nullopt, json(R"({"error":{}})"), 200}}, false, 564},
      {Response{Response::Json{std::nullopt, json(R"({})"), 500}}, false, 564},
      {Response{Response::Spilled{nullptr, 204, true, false, false}}, false, 0},
      {std::nullopt, false, 564},
      {std::nullopt, true, 0},
  };
  for (auto& c : cases) {
    // Takes a copy of the response, so each row aligns a record of its own.
    auto record = with_logprobs(c.response);
    EXPECT_EQ(capture::logprobs::align_with_response(record, c.wire_pending), c.freed);
    EXPECT_EQ(record.provider_logprobs.has_value(), c.freed == 0);
  }
}

// A rung that may have logprobs injected. The tests change one field at a time, so a different
// result can be traced to that field.
deployment_wire::DeploymentWire rung() {
  deployment_wire::DeploymentWire w;
  w.deployment_id = "dep";
  w.url = "https://example.test/v1";
  w.model_id = "model";
  w.dialect = "openai_compatible";
  w.capture_logprobs = true;
  w.headers = {{"a", "1"}, {"b", "2"}};
  return w;
}

TEST(CaptureLogprobs, RungKeysAndTheRefusedSet) {
  auto a = rung();
  auto b = rung();
  // The same headers go back in the opposite order; the key must depend on their contents, not on
  // how they were inserted.
  b.headers.clear();
  b.headers.emplace("b", "2");
  b.headers.emplace("a", "1");
  EXPECT_EQ(waterfall::logprob_rung_key(a), waterfall::logprob_rung_key(b));
  EXPECT_TRUE(waterfall::logprob_rung_key(a).starts_with("dep\nhttps://example.test/v1\nmodel\n"));
  // The key is three readable fields, each ended by a newline, followed by 64 characters. Header
  // differences show up in that tail, as the changed value of "a" below does.
  EXPECT_EQ(waterfall::logprob_rung_key(a).size(), std::string("dep\nhttps://example.test/v1\nmodel\n").size() + 64);
  auto other_url = rung();
  other_url.url = "https://other.test";
  auto other_value = rung();
  other_value.headers["a"] = "9";
  EXPECT_NE(waterfall::logprob_rung_key(a), waterfall::logprob_rung_key(other_url));
  EXPECT_NE(waterfall::logprob_rung_key(a), waterfall::logprob_rung_key(other_value));

  EXPECT_TRUE(waterfall::route_may_inject_logprobs({a}));
  auto with_body = rung();
  with_body.upstream_body = "{}";
  auto customer = rung();
  customer.billing_customer_managed = true;
  auto gemini = rung();
  gemini.dialect = "gemini_generate_content";
  // One eligible rung is enough for true, as the {refusing, a} route below shows, so false here
  // means that each of these three is ineligible by itself.
  EXPECT_FALSE(waterfall::route_may_inject_logprobs({with_body, customer, gemini}));

  auto refusing = rung();
  // The refused set sits behind free functions and is shared by all callers in the process.
  // Building the id from a local address keeps it from colliding with an entry left by other code.
  refusing.deployment_id = "refusing-" + std::to_string(reinterpret_cast<std::uintptr_t>(&refusing));
  std::string key = waterfall::logprob_rung_key(refusing);
  EXPECT_TRUE(waterfall::route_may_inject_logprobs({refusing}));
  waterfall::remember_logprobs_refused(key);
  EXPECT_TRUE(waterfall::logprobs_refused(key));
  EXPECT_FALSE(waterfall::route_may_inject_logprobs({refusing}));
  // A refusal counts against its own rung and not the route: the eligible rung beside it still
  // allows injection.
  EXPECT_TRUE(waterfall::route_may_inject_logprobs({refusing, a}));

  // The refused key plus kMaxRefusedRungs fillers is already one entry over the bound, and "last"
  // adds another. The key and "filler-0", the two oldest of these, must therefore be gone; which
  // of the later fillers remain is left open.
  for (std::size_t i = 0; i < waterfall::kMaxRefusedRungs; ++i) {
    waterfall::remember_logprobs_refused("filler-" + std::to_string(i));
  }
  waterfall::remember_logprobs_refused("last");
  EXPECT_TRUE(waterfall::logprobs_refused("last"));
  EXPECT_FALSE(waterfall::logprobs_refused(key));
  EXPECT_FALSE(waterfall::logprobs_refused("filler-0"));
}

// Repeats the same token, so the size of a delta can be scaled through the count alone.
capture::logprobs::Delta delta(const char* text, std::size_t tokens = 1) {
  capture::logprobs::Delta d;
  d.logprobs.emplace();
  d.logprobs->content = std::vector<logprobs::TokenLogprob>(tokens, logprobs::TokenLogprob{text, {}, {}, -1});
  return d;
}

TEST(CaptureLogprobs, SlotOpensWithinBudgetAndFillsOnlyWhenInjected) {
  auto config = capture_configuration();
  config.capture_logprobs = true;
  config.delivery.maximum_record_bytes = 4 * 1024 * 1024;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  std::uint64_t held = 0;
  rig->inspect("r", [&](Entry& e) { held = e.held_bytes; });
  // More than a query: a true answer also opens the slot in the record and charges 64 bytes to the
  // entry, which the next inspection confirms.
  EXPECT_TRUE(rig->wants_logprobs("r"));
  rig->inspect("r", [&](Entry& e) {
    ASSERT_TRUE(e.record.provider_logprobs);
    EXPECT_EQ(e.held_bytes, held + 64);
  });
  EXPECT_FALSE(rig->wants_logprobs("unknown"));

  // The slot is open, but nothing has been marked as injected yet, so this delta is discarded
  // without an error.
  rig->append_logprobs("r", {delta("a")}, false);
  rig->inspect("r", [](Entry& e) { EXPECT_TRUE(e.record.provider_logprobs->content.empty()); });

  // From here on appends are kept. Wanting logprobs and having asked the provider for them are
  // separate steps, and both are needed.
  rig->mark_logprobs_injected("r");
  rig->append_logprobs("r", {delta("plain")}, false);
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "n".
  std::string with_nul("n\0l", 3);
  auto d = delta("x");
  d.logprobs->content->front().token = with_nul;
  // The last argument says that the deltas were already truncated upstream, and the slot has to
  // carry that on.
  rig->append_logprobs("r", {d}, true);
  rig->inspect("r", [&](Entry& e) {
    const auto& slot = *e.record.provider_logprobs;
    ASSERT_EQ(slot.content.size(), 2u);
    // The NUL byte is replaced by the three-byte UTF-8 form of U+FFFD, and nul_replaced records
    // that the token is no longer the original.
    EXPECT_EQ(slot.content[1].token, "n\xEF\xBF\xBDl");
    EXPECT_TRUE(slot.nul_replaced);
    EXPECT_TRUE(slot.truncated);
    // The entry's charge stays exact: what it held before, 64 for the slot, and the slot's own
    // retained bytes.
    EXPECT_EQ(e.held_bytes, held + 64 + slot.retained_bytes);
  });

  // The default configuration leaves logprob capture off, so even a known request gets no slot.
  CollectorRig off;
  ASSERT_TRUE(off->begin(capture_request("r")));
  EXPECT_FALSE(off->wants_logprobs("r"));
}

TEST(CaptureLogprobs, RoutePredicateOpensTheSlotOnlyForEligibleRoutes) {
  auto config = capture_configuration();
  config.capture_logprobs = true;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  auto ineligible = rung();
  ineligible.dialect = "anthropic_messages";
  // The returned predicate captures the rungs by value, because the parameter is gone by the time
  // it is called.
  auto may_inject = [](std::vector<deployment_wire::DeploymentWire> rungs) {
    return [rungs] { return waterfall::route_may_inject_logprobs(rungs); };
  };
  // With no eligible rung the answer is false and no slot is opened, so the entry is not charged
  // for logprobs that cannot arrive.
  EXPECT_FALSE(capture::wants_logprobs(rig.collector.get(), "r", may_inject({ineligible})));
  rig->inspect("r", [](Entry& e) { EXPECT_FALSE(e.record.provider_logprobs); });
  EXPECT_TRUE(capture::wants_logprobs(rig.collector.get(), "r", may_inject({ineligible, rung()})));
  rig->inspect("r", [](Entry& e) { EXPECT_TRUE(e.record.provider_logprobs); });
  // A null collector means that nothing is captured; the answer is false although this route is
  // eligible.
  EXPECT_FALSE(capture::wants_logprobs(nullptr, "r", may_inject({rung()})));
}

TEST(CaptureLogprobs, SlotBudgetIsWhatTheRecordLeavesOver) {
  auto config = capture_configuration();
  config.capture_logprobs = true;
  config.delivery.maximum_record_bytes = 1'000'000;
  config.maximum_response_bytes = 700'000;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  // The limit of 1,000,000 less 700,000 for the response and 200,000 for the request leaves
  // 100,000; the slot gets 16,384 less than that, 83,616. The request size is overwritten before
  // the slot is opened so that the budget sees it.
  rig->inspect("r", [](Entry& e) { e.request_bytes = 200'000; });  // budget 83,616
  ASSERT_TRUE(rig->wants_logprobs("r"));
  rig->mark_logprobs_injected("r");
  auto one = delta("t", 100);
  std::uint64_t each = one.retained_bytes();
  // Integer division gives the number of whole deltas that fit, and one more is added to overflow.
  // Were each delta 1,000 bytes, 84 would be offered, 83 kept and 83,000 bytes retained: a delta
  // goes in whole or not at all.
  std::vector<capture::logprobs::Delta> many(83'616 / each + 1, one);
  rig->append_logprobs("r", many, false);
  rig->inspect("r", [&](Entry& e) {
    const auto& slot = *e.record.provider_logprobs;
    EXPECT_TRUE(slot.truncated);
    EXPECT_EQ(slot.retained_bytes, (83'616 / each) * each);
  });
}

// Names the inputs of observer_flags one by one, so that each expectation below can differ from
// its neighbour in a single argument.
capture::reasoning::ObserverFlags flags(bool hidden, bool off_without_plan, bool exposed, bool hidden_rung,
                                        bool messages) {
  auto config = capture_configuration();
  config.capture_hidden_reasoning = hidden;
  const capture::WinningRung w{exposed, hidden_rung};
  return capture::reasoning::observer_flags(config, off_without_plan, &w, messages);
}

TEST(CaptureObserver, FlagsFollowConfigurationGuardrailAndRung) {
  auto f = flags(false, true, true, true, false);
  EXPECT_TRUE(f.keep_reasoning_content);
  // With hidden reasoning capture off, a hidden rung does not bring reasoning in. Reasoning
  // content follows the exposed rung instead and is still kept.
  EXPECT_FALSE(f.keep_reasoning);
  EXPECT_TRUE(flags(true, true, false, true, false).keep_reasoning);
  // With off_without_plan true the rung decides: the hidden rung in the line above keeps
  // reasoning, this one does not. With it false, as in the next line, reasoning is kept without a
  // hidden rung.
  EXPECT_FALSE(flags(true, true, false, false, false).keep_reasoning);
  EXPECT_TRUE(flags(true, false, false, false, false).keep_reasoning);
  EXPECT_TRUE(flags(true, true, false, true, true).thinking_shown);
  // Differs from the line above only in off_without_plan, so thinking counts as shown only while
  // that is true.
  EXPECT_FALSE(flags(true, false, false, true, true).thinking_shown);
  auto config = capture_configuration();
  config.capture_hidden_reasoning = true;
  // No winning rung at all: hidden reasoning is kept even with off_without_plan true, while
  // reasoning content is not, as there is no rung that exposes it.
  auto outside = capture::reasoning::observer_flags(config, true, nullptr, false);
  EXPECT_TRUE(outside.keep_reasoning);
  EXPECT_FALSE(outside.keep_reasoning_content);
}

// Every call gets the output index 0, so two of them can be told apart only by id.
events::Event tool_call(const char* id) {
  events::CompletedToolCall call;
  call.id = id;
  call.name = "f";
  call.arguments = "{}";
  call.status = events::ProviderOutputItemStatus::completed;
  return events::Event::ToolCallCompleted{0, call};
}

TEST(CaptureObserver, ObservesWhatTheFlagsKeep) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  capture::reasoning::ObserverFlags f{false, true, true};
  std::vector<events::Event> buffered = {
      events::Event::ReasoningSummaryDelta{0, 0, "", "sum "},
      events::Event::ThinkingDelta{0, "thinking "},
      events::Event::ReasoningTextDelta{"text "},
      events::Event::ReasoningContentDelta{"route", "content"},
      events::Event::TextDelta{"visible"},
      tool_call("c1"),
      tool_call("c2"),
      events::Event::GeminiThoughtPart{std::make_shared<const boost::json::value>(json(R"({"thought":true})"))},
  };
  // The buffered events are replayed before this returns, so the entry can be inspected at once.
  // The last argument is the relay's hold; passing std::nullopt there, as at the end of the test,
  // yields no observer.
  auto observer = capture::reasoning::observe_winner_events(rig.collector, "r", f, nullptr, buffered,
                                                            capture::reasoning::RelayHold{});
  ASSERT_TRUE(observer);
  rig->inspect("r", [](Entry& e) {
    // The summary, text and content deltas are joined in arrival order into one string. Thinking
    // and visible text stay out of it.
    EXPECT_EQ(e.record.provider_reasoning, std::optional<std::string>("sum text content"));
    // The second call extends the array instead of replacing it, and absent fields are written as
    // null rather than left out.
    EXPECT_EQ(e.record.provider_tool_calls_json,
              std::optional<std::string>(
                  R"([{"call_id":"c1","name":"f","raw_arguments":"{}","namespace":null,"caller":null,"custom":false,)"
                  R"("provider_item_id":null,"provider_status":"completed"},{"call_id":"c2","name":"f",)"
                  R"("raw_arguments":"{}","namespace":null,"caller":null,"custom":false,"provider_item_id":null,)"
                  R"("provider_status":"completed"}])"));
    ASSERT_EQ(e.record.gemini_thought_parts.size(), 1u);
    // The bytes of thought parts are tracked in a counter of their own.
    EXPECT_GT(e.gemini_parts_bytes, 0u);
  });

  // A settled winner lets its observer go.
  EXPECT_FALSE(capture::reasoning::observe_winner_events(rig.collector, "r", f, nullptr, {}, std::nullopt));
}

TEST(CaptureObserver, AnAppendOverTheLimitDropsTheWholeCapture) {
  auto config = capture_configuration();
  config.maximum_response_bytes = 10;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  // An empty append is harmless and uses up none of the limit.
  rig->reasoning("r", "");
  // Exactly ten bytes against a limit of ten: reaching the limit is allowed, and only the eleventh
  // byte below goes over it.
  rig->reasoning("r", "0123456789");
  EXPECT_TRUE(rig->pending("r"));
  rig->reasoning("r", "x");
  // The whole entry goes, including the ten bytes that did fit, so no partial reasoning is ever
  // delivered.
  EXPECT_FALSE(rig->pending("r"));
  EXPECT_EQ(rig->skipped(), 1u);
  // The entry is already gone, so finishing answers false and does not count it as skipped a
  // second time.
  EXPECT_FALSE(rig->finish_output("r", std::nullopt, std::nullopt, std::nullopt).wait());
  EXPECT_EQ(rig->skipped(), 1u);
  rig->reasoning("r", "after");  // nothing left to append to
  EXPECT_EQ(rig->skipped(), 1u);
}

TEST(CaptureObserver, HeldBytesTrackTheAppendedStorage) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  std::uint64_t before = 0;
  rig->inspect("r", [&](Entry& e) { before = e.held_bytes; });
  std::string text(1000, 'r');
  rig->reasoning("r", text);
  rig->inspect("r", [&](Entry& e) {
    EXPECT_EQ(e.record.provider_reasoning->size(), 1000u);
    // The charge follows the string's capacity and not its 1,000 characters, since capacity is the
    // memory really in use.
    EXPECT_EQ(e.held_bytes, before + e.record.provider_reasoning->capacity());
  });
}

TEST(CaptureObserver, SmallAppendsGrowStorageGeometrically) {
  CollectorRig rig;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  std::uint64_t before = 0;
  rig->inspect("r", [&](Entry& e) { before = e.held_bytes; });
  // Collects distinct capacities. The string only grows here, so each new value stands for one
  // reallocation.
  std::set<std::size_t> capacities;
  // 16,384 appends of 4 bytes make 65,536. Doubling from as little as 4 bytes gets there in 14
  // steps, or 15 distinct capacities, which is within the bound of 20.
  for (int i = 0; i < 16'384; ++i) {
    rig->reasoning("r", "abcd");
    rig->inspect("r", [&](Entry& e) { capacities.insert(e.record.provider_reasoning->capacity()); });
  }
  // Each growth at least doubles: a handful of copies, not one per delta.
  EXPECT_LE(capacities.size(), 20u);
  rig->inspect("r", [&](Entry& e) {
    EXPECT_EQ(e.record.provider_reasoning->size(), 65'536u);
    // The accounting must still match after many small appends, with no drift from one growth to
    // the next.
    EXPECT_EQ(e.held_bytes, before + e.record.provider_reasoning->capacity());
  });
}

TEST(CaptureCheckpoint, OfferPinsOnceAndTheLeaseRestartsExpiry) {
  auto config = capture_configuration();
  config.settlement_required = true;
  config.ttl_seconds = 10;
  CollectorRig rig(config);
  // Keeps what is handed over undelivered until drain(), so the checkpoint's lease stays alive and
  // the pin can be observed.
  rig.delivery->hold = true;
  ASSERT_TRUE(rig->begin(capture_request("r")));
  rig->select_model("r", "m");

  auto start = capture::reasoning::start_checkpoint(*rig, "r");
  ASSERT_EQ(start.outcome, capture::reasoning::CheckpointStart::Outcome::waiting);
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  // Refers into the delivery's own list, so it is used only before the drain further down.
  const auto& record = rig.delivery->handed[0].record;
  EXPECT_EQ(record.request.model_id, std::optional<std::string>("m"));
  // The copy handed over is not marked, while the entry left behind is; the mark makes the second
  // attempt below fail.
  EXPECT_FALSE(record.checkpointed);
  rig->inspect("r", [&](Entry& e) {
    EXPECT_EQ(record.request.context.get(), e.record.request.context.get());  // shared, not copied
    EXPECT_TRUE(e.pinned);
    EXPECT_TRUE(e.record.checkpointed);
    // The budget held through the admission has to agree with the entry's own count after the
    // checkpoint as well.
    EXPECT_EQ(e.admission->held(), e.held_bytes);
  });

  EXPECT_EQ(capture::reasoning::start_checkpoint(*rig, "r").outcome,
            capture::reasoning::CheckpointStart::Outcome::failed);
  // An unknown request is told apart from a failed checkpoint, so a caller can see that there was
  // nothing to save.
  EXPECT_EQ(capture::reasoning::start_checkpoint(*rig, "none").outcome,
            capture::reasoning::CheckpointStart::Outcome::not_captured);

  // Six times the time to live of 10 seconds: without the pin the entry would be long overdue.
  rig.clock.advance(std::chrono::seconds(60));
  // No entry is called "other", so the answer is false. The call serves to bring the collector
  // into action after the clock has moved, which gives overdue entries a chance to expire.
  EXPECT_FALSE(rig->finish_output("other", std::nullopt, std::nullopt, std::nullopt).wait());
  EXPECT_TRUE(rig->pending("r"));  // pinned entries never expire
  rig.delivery->drain();           // delivery releases the lease
  rig->inspect("r", [](Entry& e) { EXPECT_FALSE(e.pinned); });
  // Expiry counts from the release at second 60 and not from the start, so the entry is due at
  // second 70. An age equal to the time to live is enough.
  rig.clock.advance(std::chrono::seconds(10));
  EXPECT_FALSE(rig->finish_output("other", std::nullopt, std::nullopt, std::nullopt).wait());
  EXPECT_FALSE(rig->pending("r"));
}

TEST(CaptureCheckpoint, RefusedCheckpointFailsAndAnUnexposedReleaseFinishesEmpty) {
  auto config = capture_configuration();
  // With settlement required, the entry stays after its output is finished and waits for settle,
  // which the end of this test depends on.
  config.settlement_required = true;
  CollectorRig rig(config);
  ASSERT_TRUE(rig->begin(capture_request("r")));
  rig->reasoning("r", "secret");
  rig.delivery->accept = false;
  // A delivery that refuses the record gives failed at once, not waiting, so no caller is left
  // with a verdict that will not come.
  EXPECT_EQ(capture::reasoning::start_checkpoint(*rig, "r").outcome,
            capture::reasoning::CheckpointStart::Outcome::failed);
  {
    // Still armed when the block ends, so its destructor marks the entry unexposed, finishes its
    // output and drops the reasoning. The block makes this happen before the inspection below.
    capture::reasoning::UnexposedCheckpoint guard(rig.collector, "r");
  }
  rig->inspect("r", [](Entry& e) {
    EXPECT_TRUE(e.unexposed);
    EXPECT_TRUE(e.output_finished);
    EXPECT_FALSE(e.record.provider_reasoning);
  });
  // Settling now emits through the non-waiting path.
  rig.delivery->accept = true;
  rig->settle("r", true, true);
  // A single record: the refused checkpoint left nothing behind in the delivery's list.
  ASSERT_EQ(rig.delivery->handed.size(), 1u);
  EXPECT_TRUE(rig.delivery->handed[0].checkpoint);

  capture::reasoning::UnexposedCheckpoint disarmed(rig.collector, "gone");
  // A disarmed guard does nothing on destruction, which is how a caller keeps the output once the
  // checkpoint has succeeded.
  disarmed.disarm();
}

TEST(CaptureCheckpoint, VerdictWakesOnceWithItsAnswer) {
  capture::collector::Verdict verdict;
  EXPECT_FALSE(verdict.poll());
  int woken = 0;
  verdict.on_ready([&] { ++woken; });
  // The first answer is final. The true that follows neither changes the result nor wakes the
  // callback again.
  verdict.answer(false);
  verdict.answer(true);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(verdict.poll(), std::optional<std::optional<bool>>(false));
  capture::collector::Verdict dropped;
  dropped.abandon();
  // Registered after the verdict was abandoned, so the callback runs at once. Otherwise a waiter
  // that registers late would never wake.
  dropped.on_ready([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  // An abandoned verdict is answered but has no result: the outer optional is set and the inner
  // one empty. std::in_place is needed, as plain std::nullopt would make the outer one empty and
  // mean that there is no answer yet.
  EXPECT_EQ(dropped.poll(), std::optional<std::optional<bool>>(std::in_place, std::nullopt));
}

}  // namespace
