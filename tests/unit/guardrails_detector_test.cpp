// Local guardrail detectors: translation of the authored syntax, the
// construction checks, scans with their limits, the built-in families and
// concurrent scans of one detector.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guardrails/detector/card_number.h"
#include "guardrails/detector/detector.h"
#include "guardrails/detector/memory_bound.h"
#include "guardrails/detector/scan.h"
#include "guardrails/detector/translate.h"
#include "support/child_peak.h"

namespace {

using guardrails::detector::build;
using guardrails::detector::Detector;
using guardrails::detector::ScanLimit;
using guardrails::detector::Span;
using guardrails::detector::translate;

struct TranslateCase {
  std::string expression;
  std::string translated;  // empty when refused
  std::string error;
};

TEST(DetectorTranslate, WritesEngineTextOrRefuses) {
  const std::vector<TranslateCase> cases = {
      {R"(\d+)", "[0-9]+", ""},
      {R"(\D\W\S)", R"([^0-9][^0-9A-Z_a-z][^\x{9}-\x{D}\x{20}])", ""},
      {R"(\w\s)", R"([0-9A-Z_a-z][\x{9}-\x{D}\x{20}])", ""},
      {R"(\bword\B)", R"(\bword\B)", ""},
      {R"([\d\s_])", R"([\x{9}-\x{D}\x{20}0-9_])", ""},
      {"[a&&b~~c]", R"([\x{26}a-c\x{7E}])", ""},
      {"[]a]", R"([\x{5D}a])", ""},
      {"[^]a]", R"([^\x{5D}a])", ""},
      {"[ab]]", R"([a-b]\x{5D})", ""},
      // Not a POSIX class in the authored syntax: a set, then a literal "]".
      {"[[:alpha:]x]", R"([\x{3A}\x{5B}ahlp]x\x{5D})", ""},
      {"[a[b]", R"([\x{5B}a-b])", ""},
      {"[a-z]", "[a-z]", ""},
      {R"(\.\\\0é)", "\\x{2E}\\x{5C}\\x{0}\\x{E9}", ""},
      {"a]&~-", R"(a\x{5D}\x{26}\x{7E}\x{2D})", ""},
      // Repeats the engine would read as literal text; groups that capture
      // nothing; a string end that may step over a final newline.
      {R"(SSN:\s{,2}\d{9})", R"(SSN\x{3A}[\x{9}-\x{D}\x{20}]{0,2}[0-9]{9})", ""},
      {"(a)(?P<n>b)c{2,}", "(?:a)(?:b)c{2,}", ""},
      {"secret$", R"(secret(?:\z|(\n)\z))", ""},
      {"(?m)^a$", "(?m:^)a(?m:$)", ""},
      {R"(\Aa\Z.)", R"(\Aa\z[^\x{A}])", ""},
      // Case folds every script as Python's Unicode mode does (the Kelvin
      // sign, the long s, the dotless and dotted i); "a" keeps it to ASCII
      // letters; the Perl classes stay ASCII.
      {"(?i)k[^x]", R"([Kk\x{212A}][^Xx])", ""},
      {"(?i)é", R"([\x{C9}\x{E9}])", ""},
      {"(?i)s", R"([Ss\x{17F}])", ""},
      {"(?i)i", R"([Ii\x{130}-\x{131}])", ""},
      {"(?i)да", R"([\x{414}\x{434}\x{1C81}][\x{410}\x{430}])", ""},  // and the rounded de
      {"(?i)ς", R"([\x{3A3}\x{3C2}-\x{3C3}])", ""},
      {"(?i)[a-c]", R"([A-Ca-c])", ""},
      {"(?ai)é|k", R"(\x{E9}|[Kk])", ""},
      // \w folds as the letters it holds, alone or beside another member.
      {R"((?i)\w)", R"([0-9A-Z_a-z\x{130}-\x{131}\x{17F}\x{212A}])", ""},
      {R"((?i)[\w])", R"([0-9A-Z_a-z\x{130}-\x{131}\x{17F}\x{212A}])", ""},
      {R"((?i)\W)", R"([^0-9A-Z_a-z\x{130}-\x{131}\x{17F}\x{212A}])", ""},
      {R"((?i)[\wé])", R"([0-9A-Z_a-z\x{C9}\x{E9}\x{130}-\x{131}\x{17F}\x{212A}])", ""},
      {R"((?ia)\w)", R"([0-9A-Z_a-z])", ""},
      {R"((?i)\d\s)", R"([0-9][\x{9}-\x{D}\x{20}])", ""},
      {"(?x) a b # note", "ab", ""},
      {R"(\101\x41\u0041)", "AAA", ""},
      {R"((\w)\1)", "", "backreferences are not supported"},
      {R"([\9])", "", "backreferences are not supported"},
      {"(?P<n>a)(?P=n)", "", "backreferences are not supported"},
      {"[a--b]", "", "ambiguous class subtraction syntax"},
      {"[abc", "", "unterminated character class"},
      {"[]", "", "unterminated character class"},
      {"[[:alpha", "", "unterminated posix class"},
      {R"([\D])", "", "negated perl class inside a class"},
      {R"([\b])", "", "word boundary inside a class"},
      {R"(abc\)", "", "trailing escape"},
      {R"([a\)", "", "trailing escape"},
      {R"(\p{L})", "", "expression is not supported by the native detector"},
      {"a$b", "", "expression is not supported by the native detector"},
      {"a*+", "", "expression is not supported by the native detector"},
      {"x*|a", "", "expression is not supported by the native detector"},
      // Repeats of at most none match the empty text (the scan skips it);
      // a lazy one prefers it and is refused.
      {"a{0}", "a{0}", ""},
      {"a{0,0}", "a{0}", ""},
      {"a{,0}", "a{0}", ""},
      {"x{0}y", "x{0}y", ""},
      {"(?:ab){0}", "(?:ab){0}", ""},
      {R"(\d{0})", "[0-9]{0}", ""},
      {"(?i)k{0}", R"([Kk\x{212A}]{0})", ""},
      {"[ab]{0}?", "", "expression is not supported by the native detector"},
      // Every count past the engine's limit of 1,000 is refused alike, the
      // ten-digit ones the engine would read as literal text included.
      {"a{1000}", "a{1000}", ""},
      {"a{1001}", "", "expression is not supported by the native detector"},
      {"a{0,1001}", "", "expression is not supported by the native detector"},
      {"a{1000000000}", "", "expression is not supported by the native detector"},
      {"a{4294967295}", "", "expression is not supported by the native detector"},
      {"a{1,4294967295}", "", "expression is not supported by the native detector"},
      {"a{99999999999999999999,}", "", "expression is not supported by the native detector"},
  };
  for (const auto& c : cases) {
    auto got = translate(c.expression);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.expression << ": " << got.error();
      EXPECT_EQ(got->text, c.translated) << c.expression;
    } else {
      ASSERT_FALSE(got) << c.expression;
      EXPECT_EQ(got.error(), c.error) << c.expression;
    }
  }
}

std::string spec_with(const std::vector<std::string>& patterns, const std::string& replacement,
                      const std::string& builtins = "") {
  std::string out = R"({"patterns":[)";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + patterns[i] + "\"";
  }
  out += "],\"replacement\":\"" + replacement + "\"";
  if (!builtins.empty()) out += ",\"builtin_patterns\":[" + builtins + "]";
  return out + "}";
}

std::string build_error(const std::string& spec) {
  auto got = build(spec, guardrails::detector::host_memory());
  return got ? std::string("(built)") : got.error();
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The longest match bounds how far one search reads; none when a repeat is
// unbounded.
TEST(DetectorTranslate, LongestMatchInBytes) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"[a-z]{0,1000}!", 1001},
      {R"(\w{20,500})", 500},
      {"é{3}|ab", 6},
      {"(?i)k", 3},  // the Kelvin sign is three bytes
      {"secret$", 7},  // with the final newline it steps over
      {"(?:ab)?c", 3},
      {"[^a]x", 5},
      {R"(\bx\b)", 1},
      {"a[^!]*!|a", std::nullopt},
      {"a+", std::nullopt},
      {"x{2,}", std::nullopt},
      {"a{0}", 0},
      {"x{0}y", 1},
      {"(?:ab){0}c{0,0}", 0},
  };
  for (const auto& [expression, longest] : cases) {
    auto got = translate(expression);
    ASSERT_TRUE(got) << expression;
    EXPECT_EQ(got->longest_match, longest) << expression;
  }
}

// The characters of a repeat are sampled for the probe however many
// literals stand beside it; literals alone are sampled up to a bound.
TEST(DetectorTranslate, SamplesARepeatsCharactersBesideManyLiterals) {
  auto sampled = [](const std::string& expression) {
    auto got = translate(expression);
    EXPECT_TRUE(got) << expression;
    return got ? got->samples : std::vector<char32_t>{};
  };
  auto holds = [](const std::vector<char32_t>& samples, char32_t c) {
    return std::find(samples.begin(), samples.end(), c) != samples.end();
  };
  const auto crowded = sampled("ABCDEFGHIJKLMNOPQRSTUVWXYZ|[ab]{0,1000}a[ab]{12}c");
  EXPECT_TRUE(holds(crowded, U'a'));
  EXPECT_TRUE(holds(crowded, U'b'));
  EXPECT_TRUE(holds(crowded, U'X'));
  EXPECT_FALSE(holds(crowded, U'Z'));  // past the bound of literals
  const auto grouped = sampled("0123456789ABCDEFGHIJKLMN(?:\u4e00|\u4e01)+x");
  EXPECT_TRUE(holds(grouped, U'\u4e00'));
  EXPECT_TRUE(holds(grouped, U'\u4e01'));
  EXPECT_FALSE(holds(grouped, U'x'));
}

TEST(DetectorBuild, ChecksRunInOrderWithTheirMessages) {
  const std::string no_such = "expression is not supported by the native detector";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {spec_with(std::vector<std::string>(33, "a"), ""),
       "too many custom expressions"},
      {spec_with(std::vector<std::string>(32, "a"), ""), "replacement must contain 1 to 128 characters"},
      {spec_with({"a"}, repeat("\u00e9", 128)), "(built)"},
      {spec_with({"a"}, repeat("x", 129)), "replacement must contain 1 to 128 characters"},
      {spec_with({""}, "x"), "each expression must contain 1 to 1024 UTF-8 bytes"},
      {spec_with({repeat("a", 1025)}, "x"), "each expression must contain 1 to 1024 UTF-8 bytes"},
      {spec_with({repeat("a", 1024)}, "x"), "(built)"},
      {spec_with({"[ok]", "(\\\\w)\\\\1"}, "x"), "backreferences are not supported"},
      {spec_with({}, "x"), "rule has no expressions"},
      {R"({"replacement":"x"})", "rule has no expressions"},
      {spec_with({}, "x", R"("email","phone")"), "unknown builtin family"},
      {spec_with({}, "x", R"("email","email","api_key","credit_card")"), "(built)"},
      // Names of built-in families are bounded as custom expressions are.
      {spec_with({}, "x", repeat(R"("api_key",)", 32) + R"("email")"), "too many builtin families"},
      {spec_with({}, "x", repeat(R"("api_key",)", 31) + R"("email")"), "(built)"},
      {spec_with({"(?=a)b"}, "x"), no_such},
      {spec_with({"(?<=a)b"}, "x"), no_such},
      {spec_with({"a{2,1}"}, "x"), no_such},
      {spec_with({"[[:nope:]]"}, "x"), "(built)"},
      {spec_with({"[[:digit:]]+"}, "x"), "(built)"},
      // The compiled-size bound, checked on the program alone: 32,768
      // instructions (262,144 bytes) build, one more is refused, and so is a
      // program far beyond it.
      {spec_with({repeat("\\\\w{100}", 10)}, "x"), "(built)"},
      {spec_with({"ab{999}" + repeat("b{1000}", 31) + "b{764}"}, "x"), "(built)"},
      {spec_with({"ab{999}" + repeat("b{1000}", 31) + "b{765}"}, "x"), no_such},
      {spec_with({repeat("\\\\w{1000}", 60)}, "x"), no_such},
      // A rule whose engine runs out of its largest DFA budget on its own
      // characters is refused at construction, named.
      {spec_with({repeat("[a-z]{0,1000}", 15) + "!"}, "x"),
       "expression cannot be scanned within its work limit: " + repeat("[a-z]{0,1000}", 15) + "!"},
  };
  for (const auto& [spec, message] : cases) EXPECT_EQ(build_error(spec), message) << spec;
}

TEST(DetectorBuild, ReaderFaultsNameTheRecordAndPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "invalid detector spec: missing field `replacement` at line 1 column 2"},
      {R"({"replacement":null,"patterns":["a"]})",
       "invalid detector spec: invalid type: null, expected a string at line 1 column 16"},
      {R"({"replacement":"x","replacement":"y"})",
       "invalid detector spec: duplicate field `replacement` at line 1 column 33"},
      {"3", "invalid detector spec: invalid type: integer, expected struct DetectorSpec at line 1 column 1"},
      {R"({"replacement":"x","patterns":["a"]} x)", "invalid detector spec: trailing characters at line 1 column 38"},
  };
  for (const auto& [spec, message] : cases) EXPECT_EQ(build_error(spec), message) << spec;
  // Unknown keys are skipped.
  EXPECT_EQ(build_error(R"({"replacement":"x","patterns":["a"],"other":[1]})"), "(built)");
}

std::shared_ptr<const Detector> detector(const std::string& spec) {
  auto got = build(spec, guardrails::detector::host_memory());
  EXPECT_TRUE(got) << spec << ": " << (got ? "" : got.error());
  return got ? *got : nullptr;
}

std::string redacted(const Detector& d, const std::string& subject) {
  auto got = d.redact(subject);
  if (!got) return "(limit)";
  return *got ? **got : "(none)";
}

TEST(DetectorScan, PerlClassesAreAsciiAndRangesMerge) {
  auto digits = detector(spec_with({"\\\\d+"}, "#"));
  EXPECT_EQ(redacted(*digits, "a 123 b"), "a # b");
  EXPECT_EQ(redacted(*digits, "\u0663\u0664"), "(none)");  // Arabic-Indic digits
  auto overlap = detector(spec_with({"abcde", "defgh"}, "#"));
  EXPECT_EQ(overlap->spans("abcdefgh").value(), (std::vector<Span>{{0, 8}}));
  auto touch = detector(spec_with({"abc", "def"}, "#"));
  EXPECT_EQ(touch->spans("abcdef").value(), (std::vector<Span>{{0, 6}}));
  EXPECT_EQ(redacted(*touch, "xabcydefz"), "x#y#z");
  // Group references in the replacement are taken literally.
  auto literal = detector(spec_with({"(b)"}, "$1\\\\1"));
  EXPECT_EQ(redacted(*literal, "abc"), "a$1\\1c");
  // Set-operator characters inside a class are literal members.
  auto members = detector(spec_with({"[a&&b~]+"}, "#"));
  EXPECT_EQ(redacted(*members, "x&~y"), "x#y");
  // Word boundaries are ASCII: a non-ASCII letter is not a word character.
  auto bounded = detector(spec_with({"\\\\bab\\\\b"}, "#"));
  EXPECT_EQ(redacted(*bounded, "\u00e9ab\u00e9 xab"), "\u00e9#\u00e9 xab");
  // Literals and classes are Unicode code points.
  auto unicode = detector(spec_with({"[\u00e9t]+"}, "#"));
  EXPECT_EQ(redacted(*unicode, "1 \u00e9t\u00e9 2"), "1 # 2");
}

// A scan whose caller's deadline has passed ends at its next look, as a
// scan past its allowance does; one with time left finds what it finds.
TEST(DetectorScan, ADeadlinePassedEndsTheScan) {
  using guardrails::detector::ScanClock;
  // Rules any build accepts: what is looked at here is the deadline, not
  // the allowance.
  auto d = detector(spec_with({"SECRET-\\\\d{6}", "\\\\w{1,30}@"}, "#"));
  ASSERT_TRUE(d);
  const std::string subject = "the SECRET-123456 is here " + std::string(100'000, 'x');
  EXPECT_EQ(d->redact(subject, ScanClock::now() - std::chrono::milliseconds(1), [] {}).error(), ScanLimit::WorkLimit);
  EXPECT_EQ(d->spans("SECRET-123456", ScanClock::now() - std::chrono::milliseconds(1), [] {}).error(),
            ScanLimit::WorkLimit);
  auto found = d->spans(subject, ScanClock::now() + std::chrono::seconds(30), [] {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<Span>{{4, 17}}));
}

// A scan that costs far more per byte than its rule's probe measured tells
// its caller so (so that a caller on a shared pool can move the rest); an
// honest scan of the same detector does not.
TEST(DetectorScan, AScanPastItsEstimateSaysSoWhileItRuns) {
  using guardrails::detector::ScanClock;
  auto d = detector(spec_with({"SECRET-\\\\d{6}", "a[^!]*!|a", "\\\\w{0,300}a\\\\w{8}@"}, "#"));
  const auto deadline = ScanClock::now() + std::chrono::seconds(30);
  int told = 0;
  const std::function<void()> tell = [&] { ++told; };
  std::string lorem = "the SECRET-123456 is here ";
  while (lorem.size() < 100'000) lorem += "lorem ipsum ";
  EXPECT_TRUE(d->redact(lorem, deadline, tell));
  EXPECT_EQ(told, 0);

  std::mt19937 draw(3);
  std::string crafted;
  for (int i = 0; i < 32 * 1024; ++i) crafted.push_back(draw() % 2 != 0 ? 'a' : 'b');
  crafted += std::string(32 * 1024, 'a');
  (void)d->spans(crafted, deadline, tell);  // ends at its allowance
  EXPECT_GE(told, 1);
}

// An honest rule's first scans over long runs of its own characters (a
// megabyte of digits for a national-ID rule of digit pairs and a counted
// run) are not taken for crafted ones: warming built the states such runs
// meet, thousands of them, which the probe's few kilobytes of digits did
// not. Taken for crafted, each such scan built them again in copies of its
// own, the shared engines stayed cold for the next, and sixteen at once on
// a new detector reached their work limit.
TEST(DetectorScan, AFirstScanOverARunOfTheRulesOwnCharactersIsNotTakenForCrafted) {
  // Warming has a processor-time limit of its own, sized for the plain build.
  if (testing_support::kInstrumented) GTEST_SKIP() << "the warming limit is sized for the plain build";
  using guardrails::detector::ScanClock;
  const std::string thai_id =
      "(?ims)\\\\b[1-9](?:[134][0-9]|2[0-7]|5[0-8]|[67][01234567]|[89][0123456])\\\\d{10}\\\\b";
  for (unsigned seed : {6U, 7U}) {
    auto d = detector(spec_with({thai_id}, "#"));
    ASSERT_TRUE(d);
    std::mt19937 draw(seed);
    std::string digits;
    while (digits.size() < 1024 * 1024 - 100) digits.push_back(static_cast<char>('0' + draw() % 10));
    digits.insert(digits.size() / 2, " 1101700203451 ");
    int told = 0;
    const std::function<void()> tell = [&] { ++told; };
    const auto found = d->spans(digits, ScanClock::now() + std::chrono::seconds(30), tell);
    ASSERT_TRUE(found) << seed;
    const std::size_t at = digits.find(' ') + 1;
    EXPECT_EQ(*found, (std::vector<Span>{{at, at + 13}})) << seed;
    EXPECT_EQ(told, 0) << seed;
  }
}

// A crafted scan says so within its first milliseconds, not at its end,
// and again while it runs on: a pool with no thread free for it when first
// told moves it once one is. Judged on the thread's processor time, which
// load does not stretch.
TEST(DetectorScan, ACraftedScanSaysSoEarlyAndAgainUntilItEnds) {
  using guardrails::detector::ScanClock;
  auto d = detector(spec_with({"(?:a|b)*a(?:a|b){20}c"}, "#"));
  ASSERT_TRUE(d);
  for (unsigned seed : {91U, 92U, 93U}) {
    std::string crafted(200 * 1024, 'a');
    std::mt19937 draw(seed);
    for (char& c : crafted) c = (draw() & 1) != 0 ? 'a' : 'b';
    const std::chrono::nanoseconds start = guardrails::detector::thread_cpu_time();
    std::optional<std::chrono::nanoseconds> first;
    int told = 0;
    const std::function<void()> tell = [&] {
      if (!first) first = guardrails::detector::thread_cpu_time() - start;
      ++told;
    };
    (void)d->spans(crafted, ScanClock::now() + std::chrono::seconds(30), tell);
    const std::chrono::nanoseconds took = guardrails::detector::thread_cpu_time() - start;
    ASSERT_TRUE(first) << seed;
    EXPECT_LE(*first * 5, took) << seed << ": told at " << first->count() << " ns of " << took.count();
    EXPECT_GE(told, 2) << seed;
  }
}

TEST(DetectorScan, SubjectAndMatchLimits) {
  auto d = detector(spec_with({"z"}, "#"));
  std::string at_limit(guardrails::detector::kMaxSubjectBytes, 'a');
  EXPECT_TRUE(d->spans(at_limit));
  at_limit.push_back('a');
  ASSERT_FALSE(d->spans(at_limit));
  EXPECT_EQ(d->spans(at_limit).error(), ScanLimit::InspectionLimit);

  auto letters = detector(spec_with({"a"}, "#"));
  EXPECT_TRUE(letters->spans(std::string(4096, 'a')));
  EXPECT_EQ(letters->redact(std::string(4097, 'a')).error(), ScanLimit::MatchLimit);
  // Empty matches count: 4,095 letters give 4,096 empty matches.
  auto empty = detector(spec_with({"x*"}, "#"));
  auto spans = empty->spans(std::string(4095, 'a'));
  ASSERT_TRUE(spans);
  EXPECT_TRUE(spans->empty());
  EXPECT_EQ(empty->spans(std::string(4096, 'a')).error(), ScanLimit::MatchLimit);
  // One counter serves all patterns of the scan.
  auto two = detector(spec_with({"a", "b"}, "#"));
  EXPECT_TRUE(two->spans(std::string(2048, 'a') + std::string(2048, 'b')));
  EXPECT_FALSE(two->spans(std::string(2048, 'a') + std::string(2049, 'b')));
}

// A search reads a window a few times the longest match: matches that
// cross a window's end, or start just before it, come out as a search of the
// whole subject finds them.
TEST(DetectorScan, WindowedSearchesFindWhatWholeSearchesFind) {
  // Each pattern's CPU allowance is sized for the plain build; the
  // instrumented one spends it before these subjects end.
  if (testing_support::kInstrumented) GTEST_SKIP() << "the scan allowance is sized for the plain build";
  const std::size_t n = 200'000;
  auto bang = detector(spec_with({"[a-z]{0,1000}!"}, "#"));
  std::string a(n, 'a');
  EXPECT_EQ(bang->spans(a + "!").value(), (std::vector<Span>{{n - 1000, n + 1}}));
  EXPECT_TRUE(bang->spans(a).value().empty());
  std::string marks = a;
  for (std::size_t at = 999; at < n; at += 16'411) marks[at] = '!';
  std::vector<Span> expected;
  for (std::size_t at = 999, from = 0; at < n; from = at + 1, at += 16'411) {
    expected.push_back({std::max(from, at >= 1000 ? at - 1000 : 0), at + 1});
  }
  EXPECT_EQ(bang->spans(marks).value(), expected);
  // A string end seen through a window: only the subject's own end.
  auto end = detector(spec_with({"a{1,3}$"}, "#"));
  EXPECT_EQ(end->spans(a + "\n").value(), (std::vector<Span>{{n - 3, n}}));
  // Touching matches across windows merge into one range.
  auto pairs = detector(spec_with({"(?:ab){1000}"}, "#"));
  std::string abs;
  for (std::size_t i = 0; i < 50'000; ++i) abs += "ab";
  EXPECT_EQ(pairs->spans(abs).value(), (std::vector<Span>{{0, 100'000}}));
  // With no longest match, a window's own match stands only when no match
  // running past the window's end could start at or before it.
  auto open = detector(spec_with({"a[^!]*!|a[a-z]*"}, "#"));
  EXPECT_EQ(open->spans("a" + a + "!").value(), (std::vector<Span>{{0, n + 2}}));
  EXPECT_EQ(open->spans("a" + a).value(), (std::vector<Span>{{0, n + 1}}));
  EXPECT_EQ(open->spans(std::string(n, 'b') + "a!").value(), (std::vector<Span>{{n, n + 2}}));
}

TEST(DetectorScan, EmptyMatchRightAfterAMatchIsNotReported) {
  // "a*" over "ab": the match at 0..1, then the empty match at 2 only; the
  // empty match at 1 (where the first ended) is skipped and not counted.
  auto d = detector(spec_with({"a*"}, "#"));
  EXPECT_EQ(redacted(*d, "ab"), "#b");
  EXPECT_EQ(redacted(*d, "\u00e9a"), "\u00e9#");
}

struct FamilyCase {
  std::string family;
  std::string subject;
  std::string redacted;
};

TEST(DetectorFamilies, RedactEachFamily) {
  const std::string key20 = "abcdefghij0123456789";
  const std::vector<FamilyCase> cases = {
      {"email", "mail a.b+c@example.co.uk now", "mail [X] now"},
      {"email", "a@localhost", "(none)"},
      {"credit_card", "pay 4111 1111 1111 1111 today", "pay [X] today"},
      {"credit_card", "pay 4111-1111-1111-1111 today", "pay [X] today"},
      {"credit_card", "pay 4111111111111111.", "pay [X]."},
      {"credit_card", "pay 4111 1111 1111 1112 today", "(none)"},
      {"credit_card", "pay 4444 4444 4444 4444 today", "(none)"},
      {"credit_card", "id 0000 0000 0000 0000 x", "(none)"},
      {"credit_card", "id 1234 5678 9012 x", "(none)"},
      // A valid 16-digit prefix inside a longer digit run is found too.
      {"credit_card", "n 4111 1111 1111 1111 9", "n [X] 9"},
      {"credit_card", "4111111111111111 and 5500 0000 0000 0004", "[X] and [X]"},
      {"api_key", "k sk-" + key20 + " end", "k [X] end"},
      {"api_key", "k sk-proj-" + key20, "k [X]"},
      {"api_key", "k sk-ant-api03-" + key20, "k [X]"},
      {"api_key", "k ghp_" + key20 + ".", "k [X]."},
      {"api_key", "k ghs_" + key20, "k [X]"},
      {"api_key", "k github_pat_" + key20 + "_x", "k [X]"},
      {"api_key", "k tesgw_" + key20, "k [X]"},
      {"api_key", "k AKIAABCDEFGHIJ012345 end", "k [X] end"},
      {"api_key", "k AKIAABCDEFGHIJ0123456 end", "(none)"},
      {"api_key", "k xsk-" + key20, "(none)"},
      {"api_key", "k sk-" + key20.substr(0, 19), "(none)"},
      {"api_key", "k ghp_" + key20.substr(0, 10) + "-" + key20.substr(0, 10), "(none)"},
  };
  for (const auto& c : cases) {
    auto d = detector(spec_with({}, "[X]", "\"" + c.family + "\""));
    EXPECT_EQ(redacted(*d, c.subject), c.redacted) << c.family << ": " << c.subject;
  }
}

// A family named twice is scanned once: its matches are counted once.
TEST(DetectorFamilies, AFamilyNamedTwiceIsOne) {
  auto twice = detector(spec_with({}, "#", R"("email","email")"));
  EXPECT_TRUE(twice->spans(repeat("a@b.co ", 3000)));
}

TEST(DetectorFamilies, CardNumberRangeCoversDigitsAndInnerSpacesOnly) {
  auto d = detector(spec_with({}, "#", "\"credit_card\""));
  const std::string subject = "card 4111 1111 1111 1111 ok";
  EXPECT_EQ(d->spans(subject).value(), (std::vector<Span>{{5, 24}}));
  EXPECT_TRUE(guardrails::detector::luhn_valid("79927398713"));
  EXPECT_FALSE(guardrails::detector::luhn_valid("79927398710"));
}

TEST(DetectorScan, ConcurrentScansOfOneDetectorAgree) {
  auto d = detector(spec_with({"secret\\\\d+"}, "[X]", R"("email","credit_card")"));
  const std::string subject = "a secret42 b x@y.org c 4111 1111 1111 1111 d";
  const std::string expected = "a [X] b [X] c [X] d";
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (redacted(*d, subject) != expected) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// Scans past their estimate go on with engines of their own, in the
// detector's room: with none left a crafted scan goes on with lean copies
// of its own and still ends at its allowance, and an honest scan of the
// same pattern is served; with room, every copy is given back when its
// scan ends, sixteen crafted scans at once included.
TEST(DetectorScan, EnginesOfTheirOwnTakeRoomAndGiveItBack) {
  using guardrails::detector::CompiledPattern;
  using guardrails::detector::EngineRoom;
  using guardrails::detector::MatchCounter;
  using guardrails::detector::ScanClock;
  using guardrails::detector::WorkBudget;
  auto compiled = guardrails::detector::compile("a[^!]*!|a");
  ASSERT_TRUE(compiled) << compiled.error();
  std::string crafted(256 * 1024, 'a');
  std::string honest = "an apple a day, and a banana! ";
  while (honest.size() < 64 * 1024) honest += "a quiet afternoon at the lake! ";
  const std::function<void()> tell = [] {};
  auto scan = [&](const CompiledPattern& pattern, const std::string& subject) {
    MatchCounter counter;
    std::vector<Span> spans;
    WorkBudget budget(subject.size(), pattern.ns_per_byte, ScanClock::time_point::max(), tell);
    return guardrails::detector::scan_pattern(pattern, subject, counter, spans, budget);
  };

  CompiledPattern none = *compiled;
  none.room = std::make_shared<EngineRoom>(0);
  EXPECT_EQ(scan(none, crafted), ScanLimit::WorkLimit);
  EXPECT_FALSE(scan(none, honest));

  const auto room = std::make_shared<EngineRoom>(guardrails::detector::kCopyRoomBytes);
  CompiledPattern roomy = *compiled;
  roomy.room = room;
  EXPECT_GE(room->capacity(), guardrails::detector::engine_memory(roomy));
  std::vector<std::thread> threads;
  std::barrier start(16);
  std::vector<std::int64_t> seen(16, 0);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      (void)scan(roomy, crafted);  // each ends whole or at its allowance
      seen[static_cast<std::size_t>(t)] = room->in_use();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), room->capacity());
  EXPECT_EQ(room->in_use(), 0);
  EXPECT_FALSE(scan(roomy, honest));
}

// A detector's engines have a cap: the budgets of the engines its build
// warmed and the room for scans' own copies, nothing held in that room
// once its scans end.
TEST(DetectorScan, ADetectorsEnginesHaveACap) {
  auto d = detector(spec_with({"secret\\\\d+", "a[^!]*!|a"}, "#"));
  ASSERT_TRUE(d);
  EXPECT_GT(d->memory_cap(), guardrails::detector::kCopyRoomBytes);
  EXPECT_LE(d->memory_cap(), guardrails::detector::kCopyRoomBytes + 2 * 5 * (std::int64_t{64} << 20));
  (void)d->spans(std::string(256 * 1024, 'a'));
  EXPECT_EQ(d->copies_in_use(), 0);
}

// A memory bound a test can look at: what it holds, the most it held, and
// how many takes it refused.
class CountedMemory final : public guardrails::detector::MemoryBound {
 public:
  explicit CountedMemory(std::int64_t capacity) : capacity_(capacity) {}
  bool take(std::int64_t bytes) override {
    std::lock_guard lock(mutex_);
    if (bytes > capacity_ - held_) {
      ++refused_;
      return false;
    }
    held_ += bytes;
    most_ = std::max(most_, held_);
    return true;
  }
  void give_back(std::int64_t bytes) override {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  std::int64_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::int64_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  int refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t capacity_;
  std::int64_t held_ = 0;
  std::int64_t most_ = 0;
  int refused_ = 0;
};

// The results of `count` scans of `subject` released together.
std::vector<std::string> redacted_at_once(const Detector& d, const std::string& subject, int count) {
  std::vector<std::string> out(static_cast<std::size_t>(count));
  std::barrier start(count);
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      out[static_cast<std::size_t>(t)] = redacted(d, subject);
    });
  }
  for (auto& th : threads) th.join();
  return out;
}

// The engines of their own that crafted scans build are charged to the
// memory bound of whoever serves the detector, at their budgets, before
// they are built: while sixteen crafted scans run the bound holds whole
// copies, never more than the detector's cap, and nothing once they end.
// The host's own detector, whose room the served one shares, charges that
// bound nothing. With the bound full no copy is built: crafted scans still
// end (whole or at their allowance) and an honest scan is served as before.
TEST(DetectorScan, EnginesOfTheirOwnAreChargedToTheServersMemoryBound) {
  auto host = detector(spec_with({"(?:a|b)*a(?:a|b){20}c"}, "#"));
  ASSERT_TRUE(host);
  // Random a's and b's make the engine build a state at nearly every byte.
  std::string crafted(256 * 1024, 'a');
  std::mt19937 draw(61);
  for (char& c : crafted) c = (draw() & 1) != 0 ? 'a' : 'b';
  std::string honest = "an apple a day, and a banana! ";
  while (honest.size() < 64 * 1024) honest += "a quiet afternoon at the lake, code aaaaaaaaaaaaaaaaaaaaac! ";
  const std::string honest_result = redacted(*host, honest);
  ASSERT_NE(honest_result.find('#'), std::string::npos);

  auto bound = std::make_shared<CountedMemory>(std::int64_t{1} << 40);
  auto served = host->charged_to(bound);
  (void)redacted_at_once(*host, crafted, 4);
  EXPECT_EQ(bound->most(), 0);

  std::atomic<bool> running = true;
  std::int64_t seen_while_running = 0;
  std::thread watcher([&] {
    while (running) seen_while_running = std::max(seen_while_running, bound->held());
  });
  for (const std::string& result : redacted_at_once(*served, crafted, 16)) {
    EXPECT_TRUE(result == "(limit)" || result == "(none)") << result.substr(0, 16);
  }
  running = false;
  watcher.join();
  EXPECT_GT(bound->most(), 0);
  EXPECT_GT(seen_while_running, 0);
  EXPECT_LE(bound->most(), served->memory_cap());
  EXPECT_LE(bound->most(), guardrails::detector::kCopyRoomBytes);
  EXPECT_EQ(bound->held(), 0);
  EXPECT_EQ(host->copies_in_use(), 0);
  EXPECT_EQ(redacted(*served, honest), honest_result);

  auto full = std::make_shared<CountedMemory>(0);
  auto starved = host->charged_to(full);
  for (const std::string& result : redacted_at_once(*starved, crafted, 16)) {
    EXPECT_TRUE(result == "(limit)" || result == "(none)") << result.substr(0, 16);
  }
  EXPECT_GT(full->refused(), 0);
  EXPECT_EQ(full->most(), 0);
  EXPECT_EQ(starved->copies_in_use(), 0);  // the room taken for a refused copy is given back
  for (const std::string& result : redacted_at_once(*starved, honest, 16)) EXPECT_EQ(result, honest_result);
}

// The detectors a host scans itself share one bound for their scans' copies
// beside each one's room, charged while the copies are held: with it full,
// crafted scans go on lean and end as before, charging nothing.
TEST(DetectorScan, CopiesOfAllTheDetectorsAHostScansShareOneBound) {
  auto host = std::dynamic_pointer_cast<guardrails::detector::EngineRoom>(guardrails::detector::host_memory());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->capacity(), guardrails::detector::kHostCopyBytes);
  auto d = detector(spec_with({"(?:a|b)*a(?:a|b){20}c"}, "#"));
  ASSERT_TRUE(d);
  // Each round on other random a's and b's: states the last one left in
  // the shared engines would carry a scan of the same text past none.
  const auto most_charged = [&](unsigned seed) {
    std::string crafted(256 * 1024, 'a');
    std::mt19937 draw(seed);
    for (char& c : crafted) c = (draw() & 1) != 0 ? 'a' : 'b';
    std::atomic<bool> running = true;
    std::int64_t seen = 0;
    std::thread watcher([&] {
      while (running) seen = std::max(seen, host->in_use());
    });
    for (const std::string& result : redacted_at_once(*d, crafted, 8)) {
      EXPECT_TRUE(result == "(limit)" || result == "(none)") << result.substr(0, 16);
    }
    running = false;
    watcher.join();
    return seen;
  };
  EXPECT_GT(most_charged(67), 0);
  EXPECT_EQ(host->in_use(), 0);
  ASSERT_TRUE(host->take(host->capacity()));
  EXPECT_EQ(most_charged(71), host->capacity());
  EXPECT_EQ(d->copies_in_use(), 0);
  host->give_back(host->capacity());
  EXPECT_GT(most_charged(73), 0);
  EXPECT_EQ(host->in_use(), 0);
  EXPECT_EQ(d->copies_in_use(), 0);
}

}  // namespace
