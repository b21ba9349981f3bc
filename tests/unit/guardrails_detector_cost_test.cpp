// What a scan of an honest field rule costs: the same with its caller's
// deadline as without one, and well inside its allowance, on the subjects
// where such rules make a search every few bytes.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guardrails/detector/detector.h"
#include "guardrails/detector/memory_bound.h"
#include "guardrails/detector/scan.h"
#include "jsonio/compact_json.h"
#include "support/child_peak.h"

namespace {

using guardrails::detector::Detector;
using guardrails::detector::ScanClock;

std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

constexpr std::size_t kMiB = 1 << 20;

// What a deadline may add to a scan's cost, as measured beside other work
// (see below): well under the two to three times that reading the clock
// three times a search cost.
constexpr double kDeadlineMargin = 1.5;

// About 1 MiB of JSON log lines, one of them holding a password.
std::string ndjson_log() {
  std::mt19937 draw(1);
  const char* messages[] = {"request served", "cache miss", "user logged in", "retrying upstream"};
  std::string out;
  for (int i = 0; out.size() < kMiB - 200; ++i) {
    if (i == 4000) {
      out += R"({"ts": "2024-05-01T12:40:00Z", "level": "WARN", "msg": "db password = Hunter2-S3cret"})";
    } else {
      out += R"({"ts": "2024-05-01T12:00:00Z", "level": "INFO", "msg": ")" + std::string(messages[draw() % 4]) +
             R"(", "path": "/api/v1/items/)" + std::to_string(draw() % 99999) + R"(", "ms": )" +
             std::to_string(draw() % 900) + "}";
    }
    out += "\n";
  }
  return out;
}

// About 1 MiB of user records as one line of compact JSON, each with a
// "password" key (which the password rule does not match: a quote follows).
std::string json_export() {
  std::mt19937 draw(2);
  std::string out = "[";
  for (int i = 0; out.size() < kMiB - 300; ++i) {
    std::string password;
    for (int k = 0; k < 12; ++k) password += "abcdefXYZ0123!@#"[draw() % 16];
    std::string bio;
    for (unsigned k = 0; k <= draw() % 12; ++k) bio += "lorem ipsum ";
    if (i > 0) out += ",";
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"user)" + std::to_string(i) + R"(","email":"user)" +
           std::to_string(i) + R"(@example.com","password":")" + password + R"(","roles":["reader"],"bio":")" +
           bio + "\"}";
  }
  return out + "]";
}

// An app log with a cloud name every fifth line.
std::string app_log() {
  std::mt19937 draw(3);
  std::string out;
  for (int i = 0; out.size() < kMiB - 200; ++i) {
    if (i % 5 == 0) {
      out += "2024-05-01 12:00:00 INFO upload configured cloud_name=acme-media folder=assets/" +
             std::to_string(draw() % 999) + "\n";
    } else {
      out += "2024-05-01 12:00:00 INFO GET /assets/" + std::to_string(draw() % 99999) + ".png 200 " +
             std::to_string(draw() % 900) + "ms\n";
    }
  }
  return out;
}

// A table of 10-digit numbers, eight to a line.
std::string number_table() {
  std::mt19937_64 draw(4);
  std::string out;
  while (out.size() < kMiB - 100) {
    for (int k = 0; k < 8; ++k) out += std::to_string(1'000'000'000 + draw() % 9'000'000'000) + (k < 7 ? " " : "\n");
  }
  return out;
}

// A printed integer matrix, its numbers right-aligned, holding one ID.
std::string integer_matrix() {
  std::mt19937 draw(5);
  std::string out;
  for (int row = 0; out.size() < kMiB - 100; ++row) {
    out += "[";
    for (int k = 0; k < 12; ++k) {
      const std::string n = std::to_string(static_cast<int>(draw() % 110'000) - 10'000);
      out += std::string(7 - n.size(), ' ') + n;
    }
    out += row == 2000 ? "  850101-1234567]\n" : "]\n";
  }
  return out;
}

// A long run of digits (what a table's digits are, with its spaces taken
// out), holding one national ID between spaces.
std::string digit_run() {
  std::mt19937 draw(6);
  std::string out;
  while (out.size() < kMiB - 100) out += static_cast<char>('0' + draw() % 10);
  out.insert(out.size() / 2, " 1101700203451 ");
  return out;
}

struct Row {
  const char* name;
  std::string rule;  // as JSON text
  std::string (*subject)();
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"password over a JSON log", R"((?i)\\b.{0,30}?password\\s*[:=]\\s*\\S+)", ndjson_log},
      {"password over a JSON export", R"((?i)\\b.{0,30}?password\\s*[:=]\\s*\\S+)", json_export},
      {"cloud name over an app log",
       R"((?i)[\\w.-]{0,50}?(?:cloud_?name)(?:[ \\t\\w.-]{0,20})[\\s'\"]{0,3}(?:=|>|:{1,3}=|\\|\\||:|=>|\\?=|,))"
       R"([\\x60'\"\\s=]{0,5}([a-z0-9_-]{3,64})(?:[\\x60'\"\\s;]|\\\\[nr]|$))",
       app_log},
      {"VAT number over a number table", R"(\\b([0-9][ _]?){11}\\b)", number_table},
      {"national ID over an integer matrix", R"(\\b\\d{6}[ -]?[1-4]\\d{6}\\b|\\b([0-9][ _]?){13}\\b)", integer_matrix},
  };
  return all;
}

// ID and passport rules over digits: a candidate every few bytes, each
// search reading a few of them.
const std::vector<Row>& digit_rows() {
  static const std::vector<Row> all = {
      {"national ID over a number table", R"(\\b\\d{6}[ -]?[1-4]\\d{6}\\b|\\b([0-9][ _]?){13}\\b)", number_table},
      {"passport over a number table", R"(\\b[0-9]{9}\\b|\\b[A-Z][0-9]{8}\\b)", number_table},
      {"Thai ID over a number table",
       R"((?ims)\\b[1-9](?:[134][0-9]|2[0-7]|5[0-8]|[67][01234567]|[89][0123456])\\d{10}\\b)", number_table},
      {"Thai ID over a digit run",
       R"((?ims)\\b[1-9](?:[134][0-9]|2[0-7]|5[0-8]|[67][01234567]|[89][0123456])\\d{10}\\b)", digit_run},
  };
  return all;
}

std::shared_ptr<const Detector> built(const std::string& rule) {
  auto d = guardrails::detector::build(R"({"patterns":[")" + rule + R"("],"replacement":"#"})",
                                       guardrails::detector::host_memory());
  EXPECT_TRUE(d) << rule << ": " << (d ? "" : d.error());
  return d ? *d : nullptr;
}

// A scan under a deadline reads the thread's processor clock a few times a
// millisecond, not three times a search: on rules searched candidate by
// candidate (a search every few bytes) it cost two to three times the same
// scan without one. Each turn scans often enough to take some tens of
// milliseconds; a turn without a deadline and one with it make a pair, run
// back to back (which goes first alternates), and the median of the pairs'
// ratios is judged.
//
// A processor shared with other work gives a turn less for the same time
// and costs it more (a busy sibling thread, a cold cache), and that share
// drifts over seconds: the least of seven turns of each, judged apart, put
// a plain turn from a quiet moment against deadline turns from busy ones
// and read 1.45 on a shared two-processor CI runner (the national-ID row,
// 2.98 ms against 2.06). The two turns of a pair see the same moment.
// Measured on two processors shared with four busy loops (taskset -c 4,5,
// HOGS=2 scripts/busy.sh), five runs: ratios 0.65 to 1.09 across the rows.
// A deadline may cost more by design beside other work: a thread that gets
// a fraction of a processor searches shorter windows, so that one search
// takes no longer on the clock than it would on a quiet machine. What the
// clock reads cost is judged by their count below, which load does not
// move.
TEST(DetectorCost, ADeadlineCostsAScanLittleMore) {
  // The allowance is sized for the plain build: an instrumented scan of a
  // megabyte may spend it.
  if (testing_support::kInstrumented) GTEST_SKIP() << "the scan allowance is sized for the plain build";
  for (const Row& row : rows()) {
    auto d = built(row.rule);
    ASSERT_TRUE(d);
    const std::string subject = row.subject();
    const auto plain = d->spans(subject);
    ASSERT_TRUE(plain) << row.name;
    const std::chrono::nanoseconds before = thread_cpu();
    (void)d->spans(subject);
    const auto once = std::max<std::int64_t>((thread_cpu() - before).count(), 1);
    const int repeats = static_cast<int>(std::clamp<std::int64_t>(20'000'000 / once, 1, 200));
    const auto turn = [&](bool deadline) {
      const std::chrono::nanoseconds start = thread_cpu();
      for (int i = 0; i < repeats; ++i) {
        const auto spans = deadline ? d->spans(subject, ScanClock::now() + std::chrono::seconds(30), [] {})
                                    : d->spans(subject);
        EXPECT_EQ(spans.value(), *plain) << row.name;
      }
      return std::max<std::int64_t>((thread_cpu() - start).count(), 1);
    };
    std::vector<double> ratios;
    for (int pair = 0; pair < 15; ++pair) {
      const bool deadline_first = pair % 2 == 1;
      const std::int64_t first = turn(deadline_first);
      const std::int64_t second = turn(!deadline_first);
      const std::int64_t with = deadline_first ? first : second;
      const std::int64_t without = deadline_first ? second : first;
      ratios.push_back(static_cast<double>(with) / static_cast<double>(without));
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    const double median = ratios[ratios.size() / 2];
    EXPECT_LE(median, kDeadlineMargin) << row.name << ": the median pair's ratio";
  }
}

// What one read of the thread's processor clock costs here: the least of
// a few batches.
double clock_read_ns() {
  double least = 1e9;
  for (int batch = 0; batch < 5; ++batch) {
    const std::chrono::nanoseconds start = thread_cpu();
    for (int i = 0; i < 1000; ++i) (void)guardrails::detector::thread_cpu_time();
    least = std::min(least, static_cast<double>((thread_cpu() - start).count()) / 1000);
  }
  return least;
}

// The processor clock is read after the first search, after the bytes the
// searches read (not the windows they might have read) pass an interval
// that grows with the scan's own rate, and once the clock has moved on by
// a quarter of a millisecond: a small share of a scan's work on every row,
// the digit tables included, where a read every search or so was half of
// it (the VAT rule over a number table read it 20,679 times in a 1 MB scan,
// 45 % of its 65 ms; the cloud-name rule over an app log 842 times, 22 %). The count is what load does not move but for the reads a
// stretched clock adds, which the bound allows from the scan's own time on
// the clock.
TEST(DetectorCost, AScanReadsItsProcessorClockASmallShareOfItsWork) {
  if (testing_support::kInstrumented) GTEST_SKIP() << "the scan allowance is sized for the plain build";
  const double read_ns = clock_read_ns();
  std::vector<Row> all = rows();
  all.insert(all.end(), digit_rows().begin(), digit_rows().end());
  for (const Row& row : all) {
    auto d = built(row.rule);
    ASSERT_TRUE(d);
    const std::string subject = row.subject();
    const auto plain = d->spans(subject);
    ASSERT_TRUE(plain) << row.name;
    std::uint64_t least_reads = UINT64_MAX;
    std::chrono::nanoseconds least_cost = std::chrono::hours(1);
    for (int turn = 0; turn < 5; ++turn) {
      const std::uint64_t reads = guardrails::detector::thread_cpu_reads();
      const ScanClock::time_point began = ScanClock::now();
      const std::chrono::nanoseconds start = thread_cpu();
      EXPECT_EQ(d->spans(subject, ScanClock::now() + std::chrono::seconds(30), [] {}).value(), *plain) << row.name;
      const std::chrono::nanoseconds cost = thread_cpu() - start;
      const auto on_clock = ScanClock::now() - began;
      const std::uint64_t read = guardrails::detector::thread_cpu_reads() - reads;
      // A look per 4 KiB searched at most (the interval's least), the
      // searches reading each byte a few times, and one per quarter
      // millisecond on the clock.
      const auto bound = 8 + 4 * subject.size() / 4096 +
                         static_cast<std::uint64_t>(on_clock / std::chrono::microseconds(250));
      EXPECT_LE(read, bound) << row.name;
      least_reads = std::min(least_reads, read);
      least_cost = std::min(least_cost, cost);
    }
    const double share = static_cast<double>(least_reads) * read_ns / static_cast<double>(least_cost.count());
    EXPECT_LE(share, 0.05) << row.name << ": " << least_reads << " reads of " << read_ns << " ns in "
                           << least_cost.count() << " ns";
  }
}

// A rule whose gap the engine reads cheaply and whose tail builds a state
// per byte: `BEGIN`, 700 KB of `x`, then random `a`/`b`. A window grown
// twice as long at the gap's cost per byte met the tail in one search of
// seconds (the scan ended at its work limit 0.6 to 4.1 s in, against an
// allowance of 400 ms; 0.7 to 4.5 s past a 200 ms deadline). Each search
// of a growing window is sized for the most the engine may cost a byte on
// the text ahead: the scan ends within a share of its allowance past it,
// and a little past its deadline. The allowance is judged on the thread's
// processor time, which load does not stretch; the deadline on the clock,
// with a margin for a loaded machine's share of a processor.
TEST(DetectorCost, AGrowingWindowNeverHoldsOneLongSearch) {
  if (testing_support::kInstrumented) GTEST_SKIP() << "the scan allowance is sized for the plain build";
  auto d = built(R"((?s)BEGIN.*[ab]{0,300}a[ab]{14}c)");
  ASSERT_TRUE(d);
  std::mt19937 draw(8);
  std::string subject = "BEGIN" + std::string(700 * 1024, 'x');
  while (subject.size() < kMiB) subject += (draw() % 2 != 0) ? 'a' : 'b';
  const auto allowance = std::chrono::milliseconds(100) + std::chrono::nanoseconds(300) * subject.size();
  const std::chrono::nanoseconds start = thread_cpu();
  const auto alone = d->spans(subject);
  const std::chrono::nanoseconds took = thread_cpu() - start;
  EXPECT_FALSE(alone) << "the tail costs more than the allowance";
  EXPECT_LE(took, allowance + allowance / 4) << took.count() << " ns";

  const ScanClock::time_point began = ScanClock::now();
  const auto late = d->spans(subject, began + std::chrono::milliseconds(200), [] {});
  const auto ended = ScanClock::now() - began;
  EXPECT_FALSE(late);
  EXPECT_LE(ended, std::chrono::milliseconds(200 + 150))
      << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms";
}

// A rule shaped like a secret scanner's Kubernetes-secret rule (a program
// of thousands of instructions: its gaps are counted repeats of any
// character), and one shaped like its generic API key rule, each over one
// long honest match: a release Secret whose value is base64, and a JSON
// member holding a base64 picture.
constexpr const char* kSecretRule =
    R"((?i)(?:\bkind:[ \t]*["']?\bsecret\b["']?(?s:.){0,200}?\bdata:(?s:.){0,100}?\s+([\w.-]+:(?:[ \t]*(?:\||>[-+]?)\s+)?)"
    R"([ \t]*(?:["']?[a-z0-9+/]{10,}={0,3}["']?|\{\{[ \t\w"|$:=,.-]+\}\}|""|''))|\bdata:(?s:.){0,100}?\s+([\w.-]+:)"
    R"((?:[ \t]*(?:\||>[-+]?)\s+)?[ \t]*(?:["']?[a-z0-9+/]{10,}={0,3}["']?|\{\{[ \t\w"|$:=,.-]+\}\}|""|''))(?s:.){0,200}?)"
    R"(\bkind:[ \t]*["']?\bsecret\b["']?))";
constexpr const char* kGenericKeyRule =
    R"((?i)[\w.-]{0,50}?(?:auth|key|secret|token)(?:[ \t\w.-]{0,20})[\s'"]{0,3}(?:=|>|:{1,3}=|\|\||:|=>|\?=|,))"
    R"([\x60'"\s=]{0,5}([\w.=-]{10,150}|[a-z0-9][a-z0-9+/]{11,}={0,3})(?:[\x60'"\s;]|\\[nr]|$))";

std::string base64_of_random(std::size_t bytes, unsigned seed) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 draw(seed);
  std::string out;
  while (out.size() < bytes) out += kDigits[draw() % 64];
  return out;
}

std::string release_secret(std::size_t value_bytes) {
  return "apiVersion: v1\nkind: Secret\nmetadata:\n  name: sh.helm.release.v1.web.v3\n  namespace: default\n"
         "type: helm.sh/release.v1\ndata:\n  release: " +
         base64_of_random(value_bytes, 1) + "\n";
}

std::string json_with_picture(std::size_t value_bytes) {
  return R"({"id":1,"author":"someone","author_avatar":")" + base64_of_random(value_bytes, 2) + R"(","text":"hi"})";
}

std::shared_ptr<const Detector> built_raw(std::string_view rule) {
  std::string text;
  jsonio::append_json_string(text, rule);
  return built(text.substr(1, text.size() - 2));
}

// A long match is read in windows that grow twice as long while the text
// ahead is cheap, whatever the rule's program size: what the searches read
// in all stays within a few times the subject, at every length of the
// match (a window grown by what the program's worst cost a byte affords
// searched the match again from its start every kilobyte or two, hundreds
// of times the subject at 600 KB, and ended at the work limit), and the
// one match is found whole.
TEST(DetectorCost, ALongHonestMatchIsReadAFewTimesWhateverItsLength) {
  if (testing_support::kInstrumented) GTEST_SKIP() << "the scan allowance is sized for the plain build";
  struct Sweep {
    const char* name;
    const char* rule;
    std::string (*subject)(std::size_t);
  };
  const Sweep sweeps[] = {{"Kubernetes secret", kSecretRule, release_secret},
                          {"generic key", kGenericKeyRule, json_with_picture},
                          {"lazy gap to a marker", R"((?s)BEGIN.*?-END-)",
                           [](std::size_t n) { return "BEGIN" + base64_of_random(n, 3) + "-END-"; }}};
  constexpr std::size_t kLengths[] = {16 * 1024, 64 * 1024, 256 * 1024, 700 * 1024};
  constexpr double kMostReadsPerByte = 6;
  for (const Sweep& sweep : sweeps) {
    auto d = built_raw(sweep.rule);
    ASSERT_TRUE(d) << sweep.name;
    for (std::size_t length : kLengths) {
      const std::string subject = sweep.subject(length);
      const std::uint64_t before = guardrails::detector::thread_searched_bytes();
      const auto spans = d->spans(subject);
      const auto read = static_cast<double>(guardrails::detector::thread_searched_bytes() - before);
      ASSERT_TRUE(spans) << sweep.name << " at " << length;
      ASSERT_EQ(spans->size(), 1u) << sweep.name << " at " << length;
      EXPECT_GE((*spans)[0].end - (*spans)[0].start, length) << sweep.name << " at " << length;
      EXPECT_LE(read / static_cast<double>(subject.size()), kMostReadsPerByte) << sweep.name << " at " << length;
    }
  }
}

}  // namespace
