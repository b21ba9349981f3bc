#include "guardrails/detector/translate.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "guardrails/detector/case_fold.h"
#include "text/unicode.h"

namespace guardrails::detector {

namespace {

using Result = common::Expected<Translation, std::string>;

constexpr std::string_view kUnsupported = "expression is not supported by the native detector";
constexpr std::string_view kBackreference = "backreferences are not supported";
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// The largest count of a bounded repeat the engine reads as a repeat (it
// reads a longer run of digits as literal text); every count past it is
// refused, as Python's own limit is.
constexpr std::uint64_t kMaxRepeat = 1'000;
// A repeat with no upper bound.
constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();
// Characters the probe of a built rule makes its subjects from: at most
// this many of those written outside any repeat, and as many more of those
// inside one. A repeat is where an engine may build a state per character,
// so its characters are sampled however many literals stand beside it.
constexpr std::size_t kMaxSamples = 24;
constexpr std::size_t kMaxSequenceBytes = 2048;

// A longest match past this many bytes is treated as unbounded.
constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 40;

std::uint64_t add_lengths(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kUnbounded); }

std::uint64_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The Perl classes with the ASCII meaning the rules are read with (Python's
// under its ASCII flag): \s holds the vertical tab too.
const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const Ranges kSpace = {{'\t', '\r'}, {' ', ' '}};

struct Flags {
  bool ignore_case = false;
  bool ascii_case = false;  // "a": case folds ASCII letters only
  bool multiline = false;
  bool dot_all = false;
  bool verbose = false;
};

// One parsed item of a sequence, as engine text that a quantifier may follow.
struct Item {
  std::string text;
  bool assertion = false;    // zero-width: nothing to repeat
  bool repeated = false;     // already carries a quantifier
  bool end_anchor = false;   // holds a string-end "$", which must end the match
  bool atomic = false;       // one character or class: a quantifier needs no group
  bool nullable = false;     // can match the empty text
  std::uint64_t longest = 0;  // bytes of its longest match, or kUnbounded
  // The same item where any of its characters or assertions may instead
  // stand at the end of the text: it matches every start of a match of the
  // item that the text's end cuts short (and some that no text completes).
  std::string prefix;
  // Where the samples taken while reading it begin.
  std::size_t samples_from = 0;
  int node = -1;  // in the translator's tree
};

// A character, class or assertion, or the end of the text.
std::string cut_short(const std::string& text) { return "(?:" + text + "|\\z)"; }

// A string-end "$": the end of the text, or a final newline before it,
// captured so that the match can end before it. The only capturing group
// the output holds.
constexpr std::string_view kStringEnd = "(?:\\z|(\\n)\\z)";

// `text` with each string-end "$" written as nothing.
std::string without_string_end(std::string text) {
  for (std::size_t at = text.find(kStringEnd); at != std::string::npos; at = text.find(kStringEnd, at)) {
    text.replace(at, kStringEnd.size(), "(?:)");
  }
  return text;
}

// A reader of the authored syntax (Python's `re`, with \d \w \s \b read as
// under its ASCII flag) that writes engine text of the same meaning, or
// refuses what the engine would read differently or cannot express.
// Capturing groups become non-capturing; the only groups of the output are
// the final newline that a string-end "$" may step over, which the scan
// leaves out of the match.
class Translator {
 public:
  explicit Translator(std::string_view in) {
    for (std::size_t i = 0; i < in.size();) {
      text::Decoded d = text::decode(in, i);
      chars_.push_back(d.code_point);
      i += d.length;
    }
    for (std::size_t i = chars_.size(); i >= 2; --i) {
      if (chars_[i - 2] == ':' && chars_[i - 1] == ']') {
        last_posix_close_ = i - 2;
        break;
      }
    }
  }

  Result run() {
    skip_global_flags();
    if (!error_.empty()) return common::unexpected(std::move(error_));
    auto body = alternation();
    if (!error_.empty()) return common::unexpected(std::move(error_));
    if (pos_ < chars_.size()) return common::unexpected(std::string(kUnsupported));  // an unbalanced ")"
    // An expression that can match empty text, where an empty match can be
    // preferred to a longer one at the same place: after the empty match
    // Python takes the longer one, which a find-all scan never sees.
    if (body.nullable && empty_first_) return common::unexpected(std::string(kUnsupported));
    Translation out;
    out.text = std::move(body.text);
    out.prefix = std::move(body.prefix);
    if (body.longest < kUnbounded) out.longest_match = static_cast<std::size_t>(body.longest);
    out.steps_newline = body.end_anchor;
    if (out.steps_newline) out.without_string_end = without_string_end(out.text);
    out.samples = chosen_samples();
    out.sequence = std::move(sequence_);
    out.tree.root = body.node;
    out.tree.nodes = std::move(nodes_);
    return out;
  }

 private:
  bool at_end() const { return pos_ >= chars_.size(); }
  char32_t peek(std::size_t ahead = 0) const { return pos_ + ahead < chars_.size() ? chars_[pos_ + ahead] : 0; }
  bool has(std::size_t ahead = 0) const { return pos_ + ahead < chars_.size(); }
  bool match(char32_t c) {
    if (has() && chars_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Item fail(std::string_view message) {
    if (error_.empty()) error_ = std::string(message);
    return {};
  }
  bool refuse(std::string_view message) {
    fail(message);
    return false;
  }

  // Global flags stand only at the start of the expression.
  void skip_global_flags() {
    for (;;) {
      skip_verbose();
      if (!(peek() == '(' && peek(1) == '?')) return;
      std::size_t save = pos_;
      pos_ += 2;
      Flags on;
      if (!flag_letters(on) || !match(')')) {
        if (error_.empty()) pos_ = save;
        return;
      }
      flags_.ignore_case |= on.ignore_case;
      flags_.ascii_case |= on.ascii_case;
      flags_.multiline |= on.multiline;
      flags_.dot_all |= on.dot_all;
      flags_.verbose |= on.verbose;
    }
  }

  // Reads flag letters up to the first other character; whether there was
  // one. "u" (Unicode classes) and "L" (locale) refuse the expression.
  bool flag_letters(Flags& on) {
    bool read = false;
    for (; has(); ++pos_, read = true) {
      switch (peek()) {
        case 'i': on.ignore_case = true; break;
        case 'm': on.multiline = true; break;
        case 's': on.dot_all = true; break;
        case 'x': on.verbose = true; break;
        case 'a': on.ascii_case = true; break;  // \d \w \s \b are ASCII anyway
        case 'u': case 'L': return refuse(kUnsupported);
        default: return read;
      }
    }
    return read;
  }

  void skip_verbose() {
    if (!flags_.verbose) return;
    while (has()) {
      char32_t c = peek();
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos_;
      } else if (c == '#') {
        while (has() && peek() != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  Item alternation() {
    Item out;
    std::vector<std::string> branches;
    std::vector<std::string> prefixes;
    Node choice{.kind = Node::Kind::Choice};
    bool end_anchor = false;
    for (;;) {
      Item branch = sequence();
      if (!error_.empty()) return {};
      choice.children.push_back(branch.node);
      end_anchor |= branch.end_anchor;
      if (out.nullable) empty_first_ = true;  // an empty branch before another
      out.nullable |= branch.nullable;
      out.longest = std::max(out.longest, branch.longest);
      branches.push_back(std::move(branch.text));
      prefixes.push_back(std::move(branch.prefix));
      if (!match('|')) break;
    }
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (i > 0) {
        out.text.push_back('|');
        out.prefix.push_back('|');
      }
      out.text += branches[i];
      out.prefix += prefixes[i];
    }
    out.end_anchor = end_anchor;
    out.node = choice.children.size() == 1 ? choice.children.front() : add(std::move(choice));
    return out;
  }

  Item sequence() {
    std::vector<Item> items;
    for (;;) {
      skip_verbose();
      if (at_end() || peek() == '|' || peek() == ')') break;
      char32_t c = peek();
      if (c == '*' || c == '+' || c == '?' || (c == '{' && repeat_follows())) {
        if (!quantify(items)) return {};
        continue;
      }
      const std::size_t samples_from = samples_.size();
      Item item = atom();
      item.samples_from = samples_from;
      if (!error_.empty()) return {};
      if (!item.text.empty()) items.push_back(std::move(item));
    }
    Item out;
    out.nullable = true;
    Node sequence{.kind = Node::Kind::Sequence};
    for (std::size_t i = 0; i < items.size(); ++i) {
      sequence.children.push_back(items[i].node);
      out.nullable &= items[i].nullable;
      out.longest = add_lengths(out.longest, items[i].longest);
      // A string-end "$" steps over a final newline only at the end of the match.
      if (items[i].end_anchor && i + 1 < items.size()) return fail(kUnsupported);
      out.text += items[i].text;
      out.prefix += items[i].prefix;
    }
    out.end_anchor = !items.empty() && items.back().end_anchor;
    out.node = sequence.children.size() == 1 ? sequence.children.front() : add(std::move(sequence));
    return out;
  }

  // Whether "{" at the read position opens a repeat ("{m}", "{m,}", "{,n}",
  // "{m,n}", "{,}"); otherwise it is a literal.
  bool repeat_follows() const {
    std::size_t i = pos_ + 1;
    if (i < chars_.size() && chars_[i] == '}') return false;
    while (i < chars_.size() && chars_[i] >= '0' && chars_[i] <= '9') ++i;
    if (i < chars_.size() && chars_[i] == ',') {
      ++i;
      while (i < chars_.size() && chars_[i] >= '0' && chars_[i] <= '9') ++i;
    }
    return i < chars_.size() && chars_[i] == '}';
  }

  std::uint64_t digits() {
    std::uint64_t v = 0;
    while (has() && peek() >= '0' && peek() <= '9') {
      v = std::min<std::uint64_t>(v * 10 + (peek() - '0'), kMaxRepeat + 1);
      ++pos_;
    }
    return v;
  }

  bool quantify(std::vector<Item>& items) {
    if (items.empty() || items.back().assertion) return refuse(kUnsupported);  // nothing to repeat
    Item& item = items.back();
    if (item.repeated || item.end_anchor) return refuse(kUnsupported);  // a repeat of a repeat
    std::string q;
    char32_t c = chars_[pos_++];
    bool optional = c == '*' || c == '?';
    std::uint64_t least = c == '+' ? 1 : 0;
    std::uint64_t most = c == '?' ? 1 : kNoBound;
    if (c != '{') {
      q.push_back(static_cast<char>(c));
    } else {
      const bool has_min = has() && peek() >= '0' && peek() <= '9';
      std::uint64_t lo = digits();
      std::uint64_t hi = kNoBound;
      bool bounded = true;
      if (match(',')) {
        bounded = has() && peek() >= '0' && peek() <= '9';
        if (bounded) hi = digits();
      } else {
        hi = lo;
      }
      match('}');
      if (!has_min) lo = 0;
      optional = lo == 0;
      if (lo > kMaxRepeat || (bounded && hi > kMaxRepeat) || hi < lo) return refuse(kUnsupported);
      least = lo;
      most = bounded ? hi : kNoBound;
      q = "{" + std::to_string(lo);
      if (!bounded) q += ",";
      if (bounded && hi != lo) q += "," + std::to_string(hi);
      q += "}";
    }
    // Python prefers an empty match here over a longer one at the same
    // place and then takes the longer one too; the scan would not.
    if (item.nullable) empty_first_ = true;
    const bool lazy = match('?');
    if (lazy) {
      q.push_back('?');
      if (optional) empty_first_ = true;
    } else if (has() && peek() == '+') {
      return refuse(kUnsupported);  // possessive
    }
    if (most > 1) {
      for (std::size_t i = item.samples_from; i < samples_.size(); ++i) samples_[i].repeated = true;
    }
    item.node = add({.kind = Node::Kind::Repeat,
                     .children = {item.node},
                     .least = static_cast<std::uint32_t>(least),
                     .most = most == kNoBound ? Node::kNoMost : static_cast<std::uint32_t>(most),
                     .greedy = !lazy});
    item.text = (item.atomic ? item.text : "(?:" + item.text + ")") + q;
    item.prefix = "(?:" + item.prefix + ")" + q;
    item.repeated = true;
    item.nullable = item.nullable || optional;
    // A repeat of at most none ("{0}", "{,0}") matches only the empty text.
    if (most == 0) {
      item.longest = 0;
    } else if (item.longest > 0) {
      item.longest = most == kNoBound || item.longest > kUnbounded / most ? kUnbounded
                                                                         : std::min(item.longest * most, kUnbounded);
    }
    return true;
  }

  CaseMode case_mode() const { return flags_.ascii_case ? CaseMode::Ascii : CaseMode::Unicode; }

  Item literal(char32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) return fail(kUnsupported);
    if (flags_.ignore_case) {
      Ranges set = fold_literal(c, case_mode());
      if (set.size() > 1 || set.front().first != set.front().second) return set_item(set);
    }
    sample(c);
    extend_sequence(c);
    Item item;
    item.atomic = true;
    item.longest = utf8_length(c);
    item.node = add({.kind = Node::Kind::Set, .set = {{c, c}}});
    append_code_point(item.text, c);
    item.prefix = cut_short(item.text);
    return item;
  }

  // A set as written, with no case folding (the Perl classes, ".", and
  // classes already folded).
  Item set_item(const Ranges& set, bool negated = false) {
    if (auto first = sample_set(set, negated)) extend_sequence(*first);
    Item item;
    item.atomic = true;
    item.text = class_text(set, negated);
    item.node = add({.kind = Node::Kind::Set, .set = negated ? complement(set) : scalar_values(set)});
    item.longest = negated || set.empty() ? 4 : utf8_length(set.back().second);
    item.prefix = cut_short(item.text);
    return item;
  }

  Item assertion(std::string text, Assertion kind) {
    Item item;
    item.node = add({.kind = Node::Kind::Assert, .assertion = kind});
    item.text = std::move(text);
    item.prefix = cut_short(item.text);
    item.assertion = true;
    item.nullable = true;
    return item;
  }

  Item atom() {
    char32_t c = chars_[pos_++];
    switch (c) {
      case '.':
        return flags_.dot_all ? set_item({}, true) : set_item({{'\n', '\n'}}, true);
      case '^':
        return flags_.multiline ? assertion("(?m:^)", Assertion::LineStart) : assertion("\\A", Assertion::TextStart);
      case '$': {
        if (flags_.multiline) return assertion("(?m:$)", Assertion::LineEnd);
        // The text's end, or a final newline before it, which the engine's
        // text takes into the match.
        Item item = assertion(std::string(kStringEnd), Assertion::TextEnd);
        const int end = item.node;
        const int newline = add({.kind = Node::Kind::Set, .set = {{'\n', '\n'}}});
        const int stepped = add({.kind = Node::Kind::Sequence, .children = {newline, end}});
        item.node = add({.kind = Node::Kind::Choice, .children = {end, stepped}});
        item.end_anchor = true;
        item.longest = 1;
        return item;
      }
      case '[': return char_class();
      case '(': return group();
      case '\\': return escape();
      default: return literal(c);
    }
  }

  // Hex digits of an escape, exactly `n` of them.
  bool hex(std::size_t n, char32_t& out) {
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char32_t c = peek();
      int v = -1;
      if (c >= '0' && c <= '9') v = static_cast<int>(c - '0');
      if (c >= 'a' && c <= 'f') v = static_cast<int>(c - 'a' + 10);
      if (c >= 'A' && c <= 'F') v = static_cast<int>(c - 'A' + 10);
      if (!has() || v < 0) return false;
      out = out * 16 + static_cast<char32_t>(v);
      ++pos_;
    }
    return true;
  }

  bool octal_digit(std::size_t ahead) const { return has(ahead) && peek(ahead) >= '0' && peek(ahead) <= '7'; }

  // The escapes that stand for one character, inside a class or out; false
  // (with nothing read) for the others.
  bool char_escape(char32_t c, char32_t& out) {
    switch (c) {
      case 'a': out = 7; return true;
      case 'f': out = 12; return true;
      case 'n': out = '\n'; return true;
      case 'r': out = '\r'; return true;
      case 't': out = '\t'; return true;
      case 'v': out = 11; return true;
      case 'x': return hex(2, out) || refuse(kUnsupported);
      case 'u': return hex(4, out) || refuse(kUnsupported);
      case 'U': return (hex(8, out) && out <= kMaxCodePoint) || refuse(kUnsupported);
      default: break;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
    if (c >= '0' && c <= '9') return false;
    out = c;  // any other character stands for itself
    return true;
  }

  // A leading "\0" takes up to two more octal digits; "\1".."\7" followed
  // by two octal digits is a character too.
  bool octal_escape(char32_t first, bool in_class, char32_t& out) {
    if (first == '0' || (in_class ? false : first <= '7' && octal_digit(0) && octal_digit(1))) {
      out = first - '0';
      for (int i = 0; i < 2 && octal_digit(0); ++i) out = out * 8 + (chars_[pos_++] - '0');
      if (out > 0377) return refuse(kUnsupported);
      return true;
    }
    return false;
  }

  Item escape() {
    if (at_end()) return fail("trailing escape");
    char32_t c = chars_[pos_++];
    switch (c) {
      case 'd': return perl_item(kDigit, false);
      case 'D': return perl_item(kDigit, true);
      case 'w': return perl_item(kWord, false);
      case 'W': return perl_item(kWord, true);
      case 's': return perl_item(kSpace, false);
      case 'S': return perl_item(kSpace, true);
      // The engine's \b and \B are ASCII word boundaries, as read here.
      case 'b': return assertion("\\b", Assertion::WordBoundary);
      case 'B': return assertion("\\B", Assertion::NotWordBoundary);
      case 'A': return assertion("\\A", Assertion::TextStart);
      case 'Z': return assertion("\\z", Assertion::TextEnd);
      default: break;
    }
    if (c >= '0' && c <= '9') {
      char32_t value = 0;
      if (octal_escape(c, false, value)) return literal(value);
      return fail(kBackreference);  // the first error set stays
    }
    char32_t value = 0;
    if (char_escape(c, value)) return literal(value);
    return fail(kUnsupported);
  }

  // A Perl class outside a class reads as the class of it alone.
  Item perl_item(const Ranges& perl, bool negated) {
    if (!flags_.ignore_case) return set_item(perl, negated);
    return set_item(fold_class({}, perl, case_mode()), negated);
  }

  // One member of a class: a character (`single` set) or a Perl class.
  bool class_member(Ranges& perl, char32_t& single, bool& is_single) {
    is_single = false;
    char32_t c = chars_[pos_++];
    if (c != '\\') {
      single = c;
      is_single = true;
      return true;
    }
    if (at_end()) return refuse("trailing escape");
    c = chars_[pos_++];
    switch (c) {
      case 'd': perl.insert(perl.end(), kDigit.begin(), kDigit.end()); return true;
      case 'w': perl.insert(perl.end(), kWord.begin(), kWord.end()); return true;
      case 's': perl.insert(perl.end(), kSpace.begin(), kSpace.end()); return true;
      case 'D': case 'W': case 'S': return refuse("negated perl class inside a class");
      case 'b': case 'B': return refuse("word boundary inside a class");
      default: break;
    }
    if (c >= '0' && c <= '9') {
      if (octal_escape(c, true, single)) return is_single = true;
      return refuse(kBackreference);  // the first error set stays
    }
    if (char_escape(c, single)) return is_single = true;
    return refuse(kUnsupported);
  }

  Item char_class() {
    Ranges members;
    Ranges perl;
    const bool negated = match('^');
    bool first = true;
    for (;;) {
      if (at_end()) return fail("unterminated character class");
      char32_t c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '-' && peek(1) == '-') return fail("ambiguous class subtraction syntax");
      // "[:" with no ":]" after it reads as a malformed POSIX class; one
      // with it is, as in the authored syntax, a set of those characters.
      if (c == '[' && peek(1) == ':' && !(last_posix_close_ && *last_posix_close_ > pos_ + 1)) {
        return fail("unterminated posix class");
      }
      char32_t lo = 0;
      bool single = false;
      if (!class_member(perl, lo, single)) return {};
      if (peek() == '-' && has(1) && peek(1) != ']') {
        ++pos_;
        if (peek() == '-') return fail("ambiguous class subtraction syntax");
        char32_t hi = 0;
        bool hi_single = false;
        if (!single) return fail(kUnsupported);  // a range from a Perl class
        if (!class_member(perl, hi, hi_single)) return {};
        if (!hi_single || hi < lo) return fail(kUnsupported);
        members.emplace_back(lo, hi);
      } else if (single) {
        members.emplace_back(lo, lo);
      }
    }
    if (!error_.empty()) return {};
    if (flags_.ignore_case) return set_item(fold_class(members, perl, case_mode()), negated);
    members.insert(members.end(), perl.begin(), perl.end());
    return set_item(normalized(std::move(members)), negated);
  }

  Item group() {
    Flags saved = flags_;
    if (match('?')) {
      char32_t c = has() ? chars_[pos_++] : 0;
      switch (c) {
        case ':': break;
        case '#':
          while (has() && peek() != ')') ++pos_;
          if (!match(')')) return fail(kUnsupported);
          return {};
        case 'P':
          if (match('=')) return fail(kBackreference);
          if (!match('<') || !group_name()) return fail(kUnsupported);
          break;
        default: {
          --pos_;
          Flags on;
          Flags off;
          const bool any_on = flag_letters(on);
          bool any_off = false;
          if (!error_.empty()) return {};
          if (match('-')) {
            while (has() && (peek() == 'i' || peek() == 'm' || peek() == 's' || peek() == 'x')) {
              char32_t f = chars_[pos_++];
              (f == 'i' ? off.ignore_case : f == 'm' ? off.multiline : f == 's' ? off.dot_all : off.verbose) = true;
              any_off = true;
            }
            if (!any_off) return fail(kUnsupported);
          }
          // Look-around, conditionals, atomic groups, flags not at the start.
          if ((!any_on && !any_off) || !match(':')) return fail(kUnsupported);
          if ((on.ignore_case && off.ignore_case) || (on.multiline && off.multiline) || (on.dot_all && off.dot_all) ||
              (on.verbose && off.verbose)) {
            return fail(kUnsupported);
          }
          flags_.ignore_case = (flags_.ignore_case || on.ignore_case) && !off.ignore_case;
          flags_.ascii_case = flags_.ascii_case || on.ascii_case;
          flags_.multiline = (flags_.multiline || on.multiline) && !off.multiline;
          flags_.dot_all = (flags_.dot_all || on.dot_all) && !off.dot_all;
          flags_.verbose = (flags_.verbose || on.verbose) && !off.verbose;
          break;
        }
      }
    }
    Item inner = alternation();
    flags_ = saved;
    if (!error_.empty()) return {};
    if (!match(')')) return fail(kUnsupported);
    inner.text = "(?:" + inner.text + ")";
    inner.prefix = "(?:" + inner.prefix + ")";
    inner.atomic = true;
    return inner;
  }

  // "name>" of a named group: an ASCII identifier, each name once.
  bool group_name() {
    std::string name;
    while (has() && peek() != '>') {
      char32_t c = chars_[pos_++];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      if (!letter && !(c >= '0' && c <= '9' && !name.empty())) return false;
      name.push_back(static_cast<char>(c));
    }
    return !name.empty() && match('>') && names_.insert(name).second;
  }

  int add(Node node) {
    nodes_.push_back(std::move(node));
    return static_cast<int>(nodes_.size()) - 1;
  }

  void sample(char32_t c) { samples_.push_back({c, false}); }

  // The samples in the order written, each once: every one inside a repeat
  // (up to a bound), and the others up to a bound of their own.
  std::vector<char32_t> chosen_samples() const {
    std::vector<char32_t> chosen;
    std::size_t plain = 0;
    std::size_t repeated = 0;
    for (const Sample& s : samples_) {
      if (std::find(chosen.begin(), chosen.end(), s.c) != chosen.end()) continue;
      std::size_t& taken = s.repeated ? repeated : plain;
      if (taken == kMaxSamples) continue;
      ++taken;
      chosen.push_back(s.c);
    }
    return chosen;
  }

  // A few characters of a set (or, negated, outside it): its ends and the
  // first of each UTF-8 length it holds, since the engine walks characters
  // of each length by a path of their own.
  std::optional<char32_t> sample_set(const Ranges& set, bool negated) {
    auto holds = [&](char32_t c) {
      return std::any_of(set.begin(), set.end(), [c](const auto& r) { return r.first <= c && c <= r.second; });
    };
    std::size_t taken = 0;
    std::optional<char32_t> first;
    auto take = [&](char32_t c) {
      if (taken < (negated ? 6 : 4) && (c < 0xD800 || c > 0xDFFF) && c <= kMaxCodePoint && holds(c) != negated) {
        sample(c);
        if (!first) first = c;
        ++taken;
      }
    };
    if (negated) {
      for (char32_t c : {U'a', U'0', U' ', U'\n', U'\u00e9', U'\u042f', U'\u4e2d', U'\U0001F600'}) take(c);
      return first;
    }
    for (const auto& [lo, hi] : set) {
      take(lo);
      for (char32_t edge : {char32_t{0x80}, char32_t{0x800}, char32_t{0x10000}}) {
        if (lo < edge && edge <= hi) take(edge);
      }
      take(hi);
    }
    return first;
  }

  void extend_sequence(char32_t c) {
    if (sequence_.size() < kMaxSequenceBytes) text::append_utf8(sequence_, c);
  }

  std::vector<char32_t> chars_;
  std::vector<Node> nodes_;
  struct Sample {
    char32_t c;
    bool repeated;  // read inside a repeat of more than one
  };
  std::vector<Sample> samples_;
  std::string sequence_;
  std::size_t pos_ = 0;
  Flags flags_;
  std::set<std::string> names_;
  std::string error_;
  bool empty_first_ = false;  // see `run`
  std::optional<std::size_t> last_posix_close_;  // the last ":]" of the expression
};

}  // namespace

Result translate(std::string_view expression) { return Translator(expression).run(); }

}  // namespace guardrails::detector
