// Before an attempt commits: which event commits it, what is buffered, held
// or dropped, the buffer's bounds, and the prefix served at commit.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "waterfall/commit/pull.h"

namespace {

using events::Event;
using waterfall::commit::PrePull;
using waterfall::commit::Step;

// Wraps plain text in an event. Empty text is a case of its own below: it commits, although empty
// reasoning is dropped.
Event text(std::string t) { return Event(Event::TextDelta{std::move(t)}); }
// The route tells reasoning streams apart. Deltas of one route are merged while held, and a delta
// of a second route commits the attempt.
Event reasoning(std::string route, std::string t) {
  return Event(Event::ReasoningContentDelta{std::move(route), std::move(t)});
}
Event reasoning_text(std::string t) { return Event(Event::ReasoningTextDelta{std::move(t)}); }
// The 0 and "i" are fixed because the tests vary nothing but the text. Whether that text is empty
// matters: with fail-over on, "no" is buffered and "" commits.
Event refusal(std::string t) { return Event(Event::ProviderRefusalDelta{0, "i", std::move(t)}); }
// Each call parses a new object, so two thoughts never share a pointer. The prefix comparison in
// HeldReasoningIsMergedAndPutFirst therefore holds only if event equality looks at the JSON behind
// the pointer.
Event thought() {
  return Event(Event::GeminiThoughtPart{std::make_shared<const boost::json::value>(boost::json::parse("{}"))});
}
// Takes JSON text rather than a list, so that a row can also pass null or an object where records
// are expected.
Event responses_logprobs(const char* records) {
  Event::ProviderResponsesLogprobs l;
  l.records = boost::json::parse(records);
  return Event(std::move(l));
}
// The logprobs object is present in each result. A false flag leaves its list absent, and a true
// flag gives a list of one default token, so (false, false) is a delta that carries nothing.
Event choice_logprobs(bool content, bool refused) {
  logprobs::ChoiceLogprobsDelta d;
  d.logprobs = logprobs::ChoiceLogprobs{};
  if (content) d.logprobs->content = std::vector<logprobs::TokenLogprob>(1);
  if (refused) d.logprobs->refusal = std::vector<logprobs::TokenLogprob>(1);
  return Event(Event::ChoiceLogprobsDelta{d});
}

// Each row feeds its earlier events and then one more, and checks the step returned for that last
// one. For "reasoning of another route commits", route "r" is held first, and the delta on route
// "s" then cannot join it, so feed returns commit.
TEST(WaterfallCommit, EachEventKindBeforeCommit) {
  struct Case {
    const char* name;
    // The steps these return are not checked. They serve to put the PrePull into the state that
    // the row needs.
    std::vector<Event> before;  // fed first
    Event event;
    // The first two go to the constructor and last for the whole pull. The third goes with the
    // final feed alone; false there means that calls are being withheld, which turns a committing
    // turn end into a terminal one.
    bool exposed, refusal_failover, withholding_empty;
    Step step;
  };
  const Event completed(Event::Completed{});
  // Rows that differ in one flag or one value belong together and show what decides. Responses
  // logprobs commit for [1], are buffered for [] and null, and are dropped for {}. A refusal is
  // buffered only when fail-over is on and it has text.
  const Case cases[] = {
      {"empty text commits", {}, text(""), false, false, true, Step::commit},
      {"usage is dropped", {}, Event(Event::Usage{}), false, false, true, Step::dropped},
      {"refusal without fail-over commits", {}, refusal("no"), false, false, true, Step::commit},
      {"refusal with fail-over is buffered", {}, refusal("no"), false, true, true, Step::buffered},
      {"empty refusal commits even with fail-over", {}, refusal(""), false, true, true, Step::commit},
      {"content logprobs commit", {}, choice_logprobs(true, false), false, true, true, Step::commit},
      {"refusal logprobs commit without fail-over", {}, choice_logprobs(false, true), false, false, true, Step::commit},
      {"refusal logprobs buffered with fail-over", {}, choice_logprobs(false, true), false, true, true, Step::buffered},
      {"empty logprobs buffered", {}, choice_logprobs(false, false), false, false, true, Step::buffered},
      {"responses logprobs records commit", {}, responses_logprobs("[1]"), false, false, true, Step::commit},
      {"responses logprobs empty buffered", {}, responses_logprobs("[]"), false, false, true, Step::buffered},
      {"responses logprobs null buffered", {}, responses_logprobs("null"), false, false, true, Step::buffered},
      {"responses logprobs object dropped", {}, responses_logprobs("{}"), false, false, true, Step::dropped},
      {"thought part buffered", {}, thought(), false, false, true, Step::buffered},
      {"reasoning held", {}, reasoning("r", "a"), false, false, true, Step::held},
      {"exposed reasoning commits", {}, reasoning("r", "a"), true, false, true, Step::commit},
      {"empty reasoning dropped", {}, reasoning("r", ""), true, false, true, Step::dropped},
      {"reasoning of another route commits", {reasoning("r", "a")}, reasoning("s", "b"), false, false, true, Step::commit},
      {"reasoning text held", {}, reasoning_text("x"), false, false, true, Step::held},
      {"reasoning text beside content reasoning dropped", {reasoning("r", "a")}, reasoning_text("x"), false, false, true,
       Step::dropped},
      {"turn end after held reasoning commits", {reasoning("r", "a")}, completed, false, false, true, Step::commit},
      {"turn end with withheld calls does not", {reasoning("r", "a")}, completed, false, false, false, Step::terminal},
      {"turn end after reasoning text does not", {reasoning_text("x")}, completed, false, false, true, Step::terminal},
      {"failed", {}, Event(Event::Failed{}), false, false, true, Step::failed},
      {"block start commits", {}, Event(Event::TextBlockStarted{}), false, false, true, Step::commit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new PrePull for each row, since held reasoning and buffered events carry over from one
    // feed to the next and would change the step of a later row.
    PrePull pull(c.exposed, c.refusal_failover);
    for (Event e : c.before) pull.feed(e, true);
    // The table is const, so the event is copied into a mutable local before it is fed.
    Event e = c.event;
    EXPECT_EQ(pull.feed(e, c.withholding_empty), c.step);
  }
}

// Follows what was held or buffered into the list served at commit: the merged reasoning, then the
// buffered events, then the committing event.
TEST(WaterfallCommit, HeldReasoningIsMergedAndPutFirst) {
  PrePull pull(false, false);
  std::optional<events::Usage> usage = events::Usage{};
  usage->output_tokens = 4;
  // The usage is dropped by feed, both reasoning deltas are held and the thought is buffered. "ab"
  // and "cd" come out as one delta "abcd", and the usage leaves no event of its own.
  for (Event e : {Event(Event::Usage{*usage}), reasoning("r", "ab"), reasoning("r", "cd"), thought()}) pull.feed(e, true);
  Event committing = text("hi");
  ASSERT_EQ(pull.feed(committing, true), Step::commit);
  // Usage is passed in by the caller because the PrePull does not keep it. With text as the
  // committing event it is left out of the prefix; the second half of the test shows the turn end,
  // where it is put in.
  auto prefix = waterfall::commit::PrivateReasoning::prefix(pull.reasoning(), pull.buffer(), committing, &usage);
  EXPECT_EQ(prefix, (std::vector<Event>{reasoning("r", "abcd"), thought(), text("hi")}));
  // Building the prefix empties the pull's own buffer and held reasoning, so the same events
  // cannot be served twice.
  EXPECT_TRUE(pull.buffer().empty());
  EXPECT_FALSE(pull.reasoning().held);

  // A turn end gets the usage before it.
  PrePull only(false, false);
  Event r = reasoning("r", "x");
  // No usage is fed to this pull, so the one in the expected prefix can come only from the pointer
  // argument.
  only.feed(r, true);
  Event done(Event::Completed{});
  ASSERT_EQ(only.feed(done, true), Step::commit);
  EXPECT_EQ(waterfall::commit::PrivateReasoning::prefix(only.reasoning(), only.buffer(), done, &usage),
            (std::vector<Event>{reasoning("r", "x"), Event(Event::Usage{*usage}), done}));
}

// A buffer that reaches its bound overflows, unless it holds a refusal, in which case it commits
// so that the refusal can be served.
TEST(WaterfallCommit, BufferBoundsAndTheRefusalMark) {
  PrePull full(false, true);
  // Exactly kBufferedEvents events fit. The one fed after the loop is the first over the bound.
  for (std::size_t i = 0; i < waterfall::commit::kBufferedEvents; ++i) {
    Event t = thought();
    ASSERT_EQ(full.feed(t, true), Step::buffered);
  }
  Event extra = thought();
  EXPECT_EQ(full.feed(extra, true), Step::overflow);

  PrePull with_refusal(false, true);
  Event no = refusal("no");
  with_refusal.feed(no, true);
  // Starts at 1 because the refusal already takes one place, so the buffer is exactly full when
  // the loop ends.
  for (std::size_t i = 1; i < waterfall::commit::kBufferedEvents; ++i) {
    Event t = thought();
    ASSERT_EQ(with_refusal.feed(t, true), Step::buffered);
  }
  Event last = thought();
  EXPECT_EQ(with_refusal.feed(last, true), Step::commit);
  EXPECT_TRUE(with_refusal.buffer_has_refusal());
  // The mark is true although the event passed is a thought: a refusal waiting in the buffer is
  // enough.
  EXPECT_TRUE(with_refusal.refusal_mark(last));

  // The byte bound: one large buffered event fills it.
  PrePull bytes(false, false);
  // An empty records list would be buffered, as the table above shows, so the overflow here comes
  // from the size of the event and not from its kind.
  Event big = responses_logprobs("[]");
  // The id alone is as long as the byte bound, so the very first event goes past what the buffer
  // takes.
  std::get<Event::ProviderResponsesLogprobs>(big.value()).item_id.assign(waterfall::commit::kBufferedBytes, 'x');
  EXPECT_EQ(bytes.feed(big, true), Step::overflow);

  PrePull plain(false, false);
  // Nothing has been fed to this pull, so the mark depends on the event passed and on nothing
  // else.
  EXPECT_FALSE(plain.refusal_mark(text("x")));
  EXPECT_TRUE(plain.refusal_mark(refusal("x")));
}

}  // namespace
