// The counted verdict on a detector rule: the cost model sees a word
// boundary before a counted gap build a state per byte of prose, the forms a
// rule is searched through match wherever it does, the judge gives each
// rule one way of scanning (or refuses it) from counts alone, and a rule
// scanned through its candidates finds what one search of the whole subject
// finds.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "guardrails/detector/automaton.h"
#include "guardrails/detector/detector.h"
#include "guardrails/detector/memory_bound.h"
#include "guardrails/detector/field_text.h"
#include "guardrails/detector/probe.h"
#include "guardrails/detector/translate.h"
#include "text/unicode.h"

namespace {

using namespace guardrails::detector;

Translation translated(const std::string& rule) {
  auto t = translate(rule);
  EXPECT_TRUE(t) << rule;
  return t ? *t : Translation{};
}

// A detector spec holding `rule` alone.
std::string spec_of(const std::string& rule) {
  std::string escaped;
  for (char ch : rule) {
    if (ch == '\\' || ch == '"') escaped += '\\';
    escaped += ch;
  }
  return R"({"patterns":[")" + escaped + R"("],"replacement":"#"})";
}

// New states the forward search of `rule` builds per byte of a second draw
// of prose, after a first draw built what such text meets.
double new_states_per_byte(const Tree& tree) {
  auto forward = Automaton::build(tree, Automaton::Direction::Forward, 1 << 17);
  EXPECT_TRUE(forward);
  Work work;
  // Every match's end, as a scan's searches find them one after another.
  auto walk = [&](const std::string& text) {
    for (std::size_t pos = 0; pos <= text.size();) {
      auto end = forward->search(text, pos, text.size(), false, work);
      if (!end) break;
      pos = *end > pos ? *end : pos + 1;
    }
  };
  walk(field_text(FieldKind::Prose, 1, 32 * 1024));
  const std::uint64_t built = work.states;
  const std::string second = field_text(FieldKind::Prose, 2, 32 * 1024);
  walk(second);
  return static_cast<double>(work.states - built) / static_cast<double>(second.size());
}

// The positions of every boundary between lines and words of prose keep a
// word boundary before a counted gap building states; the rule's relaxed
// form, which every place starts, does not.
TEST(DetectorModel, AWordBoundaryBeforeACountedGapBuildsStatesOnProse) {
  const Translation rule = translated(R"(\b.{0,30}?password)");
  EXPECT_GT(new_states_per_byte(rule.tree), 0.5);
  const std::optional<Tree> loose = relaxed(rule.tree);
  ASSERT_TRUE(loose);
  EXPECT_LT(new_states_per_byte(*loose), 0.01);
  // A counted repeat's states are built once: a run of its characters meets
  // them all in its first thousand bytes.
  EXPECT_LT(new_states_per_byte(translated(R"(\w{20,500})").tree), 0.01);
}

// The verdict is counted: walking the same texts gives the same counts,
// and judging a rule twice gives the same judgement.
TEST(DetectorModel, CountsAreTheSameOnEveryWalk) {
  const Translation rule = translated(R"(\b\w.{0,100}?password)");
  const std::string text = field_text(FieldKind::Html, 3, 64 * 1024);
  std::vector<std::uint64_t> costs;
  for (int i = 0; i < 2; ++i) {
    auto forward = Automaton::build(rule.tree, Automaton::Direction::Forward, 1 << 17);
    Work work;
    forward->search(text, 0, text.size(), false, work);
    costs.push_back(work.cost());
  }
  EXPECT_EQ(costs[0], costs[1]);
  const auto texts = probe_texts(rule);
  const auto first = judge(rule, texts);
  const auto second = judge(rule, texts);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->way, second->way);
  EXPECT_EQ(first->budget, second->budget);
}

// Every place a rule matches at, its candidate forms match at too (they may
// match at more): a search for them never skips a match of the rule. Asked
// of the engine itself, anchored at each place of ordinary text and of text
// shaped like the rule's matches.
TEST(DetectorTree, CandidateFormsMatchWhereverTheRuleDoes) {
  const std::vector<std::string> rules = {
      R"(\b.{0,30}?password)", R"(\b\w.{0,100}?password)", R"((?i)\b.{0,30}?password\s*[:=]\s*\S+)",
      R"((?i)\baws_?session_?token\b\s*[=:]\s*["']?[A-Za-z0-9/+=]{100,1000})", R"(\bkey|\Bsecret.{0,5}\d)",
      R"(\s[^;]{0,20}?token\b)", R"((?m)^\w{2,8}:\s*\d{3,})"};
  RE2::Options options;
  options.set_never_capture(true);
  options.set_log_errors(false);
  std::minstd_rand draw(11);
  for (const std::string& rule : rules) {
    const Translation t = translated(rule);
    std::string text = field_text(FieldKind::Json, 5, 8 * 1024);
    for (int i = 0; i < 24; ++i) text += " " + draw_match(t.tree, draw, {.mixed = i % 2 == 0, .most_bytes = 2048});
    const RE2 whole(t.text, options);
    int forms = 0;
    for (const auto& form : {relaxed(t.tree), cut_before_repeat(t.tree)}) {
      if (!form) continue;
      ++forms;
      const RE2 loose(engine_text(*form), options);
      ASSERT_TRUE(loose.ok()) << engine_text(*form);
      const re2::StringPiece subject(text);
      for (std::size_t at = 0; at < text.size(); at += text::decode(text, at).length) {
        if (whole.Match(subject, at, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
          EXPECT_TRUE(loose.Match(subject, at, text.size(), RE2::ANCHOR_START, nullptr, 0)) << rule << " at " << at;
        }
      }
    }
    EXPECT_GT(forms, 0) << rule;
  }
}

// The engine reads the tree's own text as it reads the translation: the
// same matches on ordinary text, case folding, string ends, lazy and
// counted repeats included.
TEST(DetectorTree, EngineTextMatchesAsTheTranslationDoes) {
  const std::vector<std::string> rules = {R"((?i)pass(?:word)?\s*[:=]\s*\S+)", R"(\b[A-Z][a-z]{2,10}\b)",
                                          "secret$", R"((?m)^#+ .{0,40}?$)", R"([^\x00-\x7f]{2,5}|\d{3,})",
                                          R"x((?s)"token":\s*".*?")x", R"(\Ba\B|é+)"};
  RE2::Options options;
  options.set_never_capture(true);
  const std::string text = field_text(FieldKind::Markdown, 9, 32 * 1024) + "secret\n";
  for (const std::string& rule : rules) {
    const Translation t = translated(rule);
    const RE2 original(t.text, options);
    const RE2 written(engine_text(t.tree), options);
    ASSERT_TRUE(written.ok()) << engine_text(t.tree);
    auto all = [&](const RE2& re) {
      std::vector<std::pair<std::size_t, std::size_t>> found;
      const re2::StringPiece subject(text);
      re2::StringPiece m;
      for (std::size_t pos = 0; pos <= text.size() && re.Match(subject, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
        const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
        found.emplace_back(start, start + m.size());
        pos = m.empty() ? start + 1 : start + m.size();
      }
      return found;
    };
    EXPECT_EQ(all(original), all(written)) << rule;
  }
}

struct JudgeCase {
  std::string rule;
  std::optional<Judgement::Way> way;  // none: refused
  std::size_t budget = 0;
};

// Each rule is given the first way of scanning that keeps within the
// bounds, or refused when none does.
TEST(DetectorProbe, GivesEachRuleAWayOrRefusesIt) {
  using Way = Judgement::Way;
  const std::string aws = R"((?i)\baws_?session_?token\b\s*[=:]\s*["']?[A-Za-z0-9/+=]{100,1000})";
  const std::vector<JudgeCase> cases = {
      {R"(SECRET-\d{6})", Way::OnePass},
      {R"(\w{20,500})", Way::OnePass},
      {"[\u4e00-\u9fff]{2,1000}", Way::OnePass, 1},  // its states need the larger budget
      // Random a/b is what its matches are: built, held to a mixture's bound.
      {"(?:a|b)*a(?:a|b){20}c", Way::OnePass},
      // Token rules: relaxed, their lead would match at nearly every place
      // of base64 or hex where the rule does not, two searches each.
      {R"(sk-[A-Za-z0-9_-]{20,64})", Way::Cut},
      {R"(xox[baprs]-[0-9a-zA-Z-]{10,48})", Way::Cut},
      // Its relaxed form is no filter on its own mixtures either, but no
      // other way keeps to the bounds: still taken.
      {R"((?i)\b.{0,30}?(?:key|pw))", Way::Relaxed},
      // A word boundary before a counted or lazy gap.
      {R"(\b.{0,30}?password)", Way::Relaxed},
      {R"(\b.{0,100}password)", Way::Relaxed},
      {R"(\b\w.{0,100}?password)", Way::Relaxed},
      {R"((?i)\b.{0,100}?(?:password|secret|token))", Way::Relaxed},
      {R"((?i)\b.{0,30}?password\s*[:=]\s*\S+)", Way::RelaxedCut},
      // Read backward, its thousand-count repeat costs a thousand threads a byte.
      {aws, Way::Cut},
      // A state per character of mixtures of its two characters.
      {"[一丁]{0,300}一[一丁]{12}七", std::nullopt},
      {R"(\w{0,1000}a\w{20}@)", std::nullopt},
      // Three thousand states of up to three thousand threads.
      {"[a-z]{0,1000}[a-z]{0,1000}[a-z]{0,1000}!", std::nullopt},
  };
  for (const JudgeCase& c : cases) {
    const Translation t = translated(c.rule);
    const auto judged = judge(t, probe_texts(t));
    ASSERT_EQ(judged.has_value(), c.way.has_value()) << c.rule;
    if (!judged) continue;
    EXPECT_EQ(judged->way, *c.way) << c.rule;
    EXPECT_EQ(judged->budget, c.budget) << c.rule;
  }
}

// Searched through its candidates, a rule finds what one search of the
// whole subject finds, matches crossing the ends of the windows the scan
// reads included.
TEST(DetectorScan, ARuleSearchedThroughItsCandidatesFindsWhatOneSearchFinds) {
  struct Case {
    std::string rule;
    std::string subject;
  };
  std::string prose = field_text(FieldKind::Prose, 21, 200 * 1024);
  for (std::size_t at = 997; at + 40 < prose.size(); at += 16'411) prose.replace(at, 8, "password");
  std::string tokens;
  std::minstd_rand draw(4);
  for (int i = 0; i < 300; ++i) {
    tokens += "[p" + std::to_string(i) + "]\naws_session_token = ";
    for (int k = 0; k < 400 + i; ++k) tokens += "ABCxyz019+/"[draw() % 11];
    tokens += "\n";
  }
  const std::vector<Case> cases = {
      {R"(\b.{0,100}?password)", prose},
      {R"(\b\w.{0,30}password)", prose},
      // A match of no longest length found anchored, past a window's end.
      {R"(\b.{0,30}?password\s*[:=]\s*\S+)", "a password: " + std::string(100'000, 'x') + " and password = y"},
      {R"((?i)\baws_?session_?token\b\s*[=:]\s*["']?[A-Za-z0-9/+=]{100,1000})", tokens},
  };
  RE2::Options options;
  options.set_never_capture(true);
  options.set_max_mem(std::int64_t{256} << 20);
  for (const Case& c : cases) {
    auto built = build(spec_of(c.rule), guardrails::detector::host_memory());
    ASSERT_TRUE(built) << c.rule << ": " << built.error();
    const Translation t = translated(c.rule);
    ASSERT_TRUE(judge(t, probe_texts(t))->candidates) << c.rule;
    const RE2 whole(t.text, options);
    std::vector<Span> expected;
    const re2::StringPiece subject(c.subject);
    re2::StringPiece m;
    for (std::size_t pos = 0;
         pos <= c.subject.size() && whole.Match(subject, pos, c.subject.size(), RE2::UNANCHORED, &m, 1);) {
      const std::size_t start = static_cast<std::size_t>(m.data() - c.subject.data());
      if (!expected.empty() && expected.back().end >= start) {
        expected.back().end = std::max(expected.back().end, start + m.size());
      } else if (!m.empty()) {
        expected.push_back({start, start + m.size()});
      }
      pos = m.empty() ? start + 1 : start + m.size();
    }
    auto got = (*built)->spans(c.subject);
    ASSERT_TRUE(got) << c.rule;
    EXPECT_EQ(*got, expected) << c.rule;
    EXPECT_FALSE(expected.empty()) << c.rule;
  }
}

}  // namespace
